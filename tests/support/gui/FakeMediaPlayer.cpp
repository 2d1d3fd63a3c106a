/*
 * Stands in for the media player: commands are logged and mirrored in plain fields, while state
 * and time reports are sent only when the test asks for them. The factory registers itself as the
 * maker of players and keeps a bare pointer to each one it hands out. A flag shared with each
 * player tells it whether that pointer may still be used.
 */
#include "tests/support/gui/FakeMediaPlayer.h"

namespace kv::test {

FakeMediaPlayer::FakeMediaPlayer(QWidget *videoView) : view(videoView) {}

FakeMediaPlayer::~FakeMediaPlayer()
{
    if (destroyed)
        *destroyed = true;
}

void FakeMediaPlayer::setMedia(const QUrl &u, const QStringList &o)
{
    url = u;
    options = o;
    calls << QStringLiteral("setMedia ") + u.toString() + (o.isEmpty() ? QString() : QStringLiteral(" ") + o.join(u' '));
    // Each new medium raises the generation, and the reports below are posted under the number
    // current at that moment.
    m_reports->setHeldGeneration(++m_generation);
}

void FakeMediaPlayer::play()
{
    calls << QStringLiteral("play");
    playing = true;
}

void FakeMediaPlayer::pause()
{
    calls << QStringLiteral("pause");
    playing = false;
}

void FakeMediaPlayer::stop()
{
    calls << QStringLiteral("stop");
    playing = false;
}

void FakeMediaPlayer::setTime(qint64 ms)
{
    calls << QStringLiteral("setTime ") + QString::number(ms);
    timeMs = ms;
}

void FakeMediaPlayer::setVolume(int volume)
{
    calls << QStringLiteral("setVolume ") + QString::number(volume);
    volumeValue = volume;
}

void FakeMediaPlayer::report(MediaPlayerState state, bool userPause)
{
    // Leaves the playing field alone, which follows only the commands received.
    m_reports->postState(m_generation, {state, userPause});
}

void FakeMediaPlayer::reportTime(qint64 ms)
{
    m_reports->postTime(m_generation, ms);
}

FakeMediaPlayerFactory::FakeMediaPlayerFactory()
{
    // The callback captures this factory, so it must be unregistered before the factory goes.
    MediaPlayer::setFactory([this](QWidget *videoView) {
        auto player = std::make_unique<FakeMediaPlayer>(videoView);
        auto destroyed = std::make_shared<bool>(false);
        // The player holds only a bare pointer to the flag; the entry in m_made keeps the flag
        // alive.
        player->destroyed = destroyed.get();
        std::lock_guard lock(m_mutex);
        m_made.push_back({player.get(), destroyed});
        return player;
    });
}

FakeMediaPlayerFactory::~FakeMediaPlayerFactory()
{
    // Unregistering comes first, so that no later player is made through a dead factory. Players
    // that outlive it then lose their flag pointer, since the flags go with m_made and their
    // destructors would write to freed memory.
    MediaPlayer::setFactory({});
    std::lock_guard lock(m_mutex);
    for (Made &made : m_made) {
        if (!*made.destroyed)
            made.player->destroyed = nullptr;
    }
}

int FakeMediaPlayerFactory::createdCount() const
{
    std::lock_guard lock(m_mutex);
    return int(m_made.size());
}

FakeMediaPlayer *FakeMediaPlayerFactory::last() const
{
    std::lock_guard lock(m_mutex);
    // Looks at the newest player only: once that one is destroyed the answer is null, even if an
    // older one still lives.
    if (m_made.empty() || *m_made.back().destroyed)
        return nullptr;
    return m_made.back().player;
}

bool FakeMediaPlayerFactory::isAlive(int index) const
{
    std::lock_guard lock(m_mutex);
    // Indexes follow the order of creation from 0, and an entry stays in place after its player is
    // destroyed. An index out of range answers false.
    return index >= 0 && index < int(m_made.size()) && !*m_made[size_t(index)].destroyed;
}

} // namespace kv::test
