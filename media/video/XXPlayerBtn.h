#pragma once

#include "platform/core/NotificationCenter.h"

#include <QAbstractButton>
#include <QImage>
#include <QList>

namespace kv::media {

// The image button of the video window's control bar (play/pause, previous, next, subtitle
// or play type) and of window buttons (stop, close, minimise, zoom). Its kind comes from its
// identifier; it shows one of four images by state (0 normal, 1 pointer inside; window
// buttons keep a pressed image in slot 3), slot 1 while it is shown disabled. "Disabled"
// here is a look and a flag its owner reads: the button still sends its clicks.
// The play/pause button turns to its pause images whenever a medium begins.
class XXPlayerBtn : public QAbstractButton
{
    Q_OBJECT

public:
    explicit XXPlayerBtn(const QString &identifier, QWidget *parent = nullptr);
    ~XXPlayerBtn() override;

    QString identifier() const { return m_identifier; }
    // Set-up after the identifier is known (called by the constructor).
    void awakeFromNib();
    void createUI();
    void setCurrentImage();

    qint64 mbType() const { return m_mbType; }
    qint64 mStat() const { return m_mStat; }
    QList<QImage> mouseImages() const { return m_mouseImages; }
    QList<QList<QImage>> stateImages() const { return m_stateImages; }
    bool disable() const { return m_disable; }
    void setDisable(bool disable);
    bool playerIsFullScreen() const { return m_playerIsFullScreen; }
    void setPlayerIsFullScreen(bool fullScreen) { m_playerIsFullScreen = fullScreen; }
    // The image on show.
    QImage currentImage() const { return m_currentImage; }

    void changePlayOrPauseImage(bool playing);
    void setCurrntStat(qint64 stat);
    void choisePlayTypeWithModel(qint64 playType);
    void choiseToPlayMusicBtn();

    // The four-slot set of a normal image followed by its hover image three times.
    static QList<QImage> imageSet(const QString &normal, const QString &hover);
    static QImage imageNamed(const QString &name);

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    QSize sizeHint() const override;

private:
    QString m_identifier;
    qint64 m_mbType = 0;
    qint64 m_mStat = 0;
    QList<QImage> m_mouseImages;
    QList<QList<QImage>> m_stateImages;
    bool m_disable = false;
    bool m_playerIsFullScreen = false;
    QImage m_currentImage;
    ObserverToken m_beginObserver;
};

} // namespace kv::media
