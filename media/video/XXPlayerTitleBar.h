#pragma once

#include "media/video/XXPlayerBar.h"

class QLabel;

namespace kv::media {

// The strip across the top of the video window that shows the file's name.
class XXPlayerTitleBar : public XXPlayerBar
{
    Q_OBJECT

public:
    static constexpr int kHeight = 35;

    explicit XXPlayerTitleBar(QWidget *parent = nullptr);

    QLabel *titleLab() const { return m_titleLab; }
    // Writes the label only; titleStr() keeps what was stored, which nothing sets.
    void setTitleStr(const QString &title);
    QString titleStr() const { return m_titleStr; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *m_titleLab = nullptr;
    QString m_titleStr;
};

} // namespace kv::media
