#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QList>

namespace kv::media {

// The image-only button of the photo window: its kind comes from its identifier, four
// pictures follow the pointer (0 entered, 1 pressed, 2 released, 3 outside) and the arrows,
// turns, save and delete show their own picture while disabled. The full-screen kind (9)
// swaps to the reduce pictures while the window is in full screen.
class XXPhotoBtn : public QAbstractButton
{
    Q_OBJECT
public:
    explicit XXPhotoBtn(const QString &identifier, QWidget *parent = nullptr);

    QString identifier() const { return m_identifier; }
    qint64 btnType() const { return m_btnType; }
    qint64 mouseState() const { return m_mouseState; }
    void setMouseState(qint64 state) { m_mouseState = state; }
    bool myEnabled() const { return m_myEnabled; }
    void setMyEnabled(bool enabled);
    void setIsFullScreen(bool fullScreen);
    QList<QImage> mouseStateImgs() const { return m_mouseStateImgs; }
    QImage currentImage() const { return m_currentImage; }

    void awakeFromNib();
    void createUI();
    void setCurrentImg();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    QSize sizeHint() const override;

private:
    QString m_identifier;
    bool m_myEnabled = true;
    qint64 m_mouseState = 3;
    qint64 m_btnType = 0;
    QList<QImage> m_mouseStateImgs;
    QImage m_disabledImg;
    QImage m_currentImage;
};

} // namespace kv::media
