#pragma once

#include <QWidget>

class QLabel;

namespace kv::media {

// The strip across the top of the video window that shows the file's name.
class XXPlayerTitleBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kHeight = 35;

    explicit XXPlayerTitleBar(QWidget *parent = nullptr);

    QLabel *titleLab() const { return m_titleLab; }
    bool isHidden() const { return m_isHidden; }
    // Writes the label only; titleStr() keeps what was stored, which nothing sets.
    void setTitleStr(const QString &title);
    QString titleStr() const { return m_titleStr; }
    void hiddenWithAnimation();
    void showWithAnimation();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QLabel *m_titleLab = nullptr;
    bool m_isHidden = false;
    QString m_titleStr;
};

} // namespace kv::media
