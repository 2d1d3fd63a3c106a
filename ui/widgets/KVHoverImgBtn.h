#pragma once

#include "ui/widgets/KVTargetAction.h"

#include <QImage>
#include <QRectF>
#include <QWidget>

// An image-only button: normal, hovered and disabled images drawn at half their size in
// the middle; the action goes to the target 0.1 s after the press.
class KVHoverImgBtn : public QWidget
{
    Q_OBJECT

public:
    explicit KVHoverImgBtn(QWidget *parent = nullptr);

    QImage normalImage() const { return m_normalImage; }
    void setNormalImage(const QImage &image);
    QImage hoverImage() const { return m_hoverImage; }
    void setHoverImage(const QImage &image);
    QImage disableImage() const { return m_disableImage; }
    void setDisableImage(const QImage &image) { m_disableImage = image; }
    bool isEnable() const { return m_isEnable; }
    void setIsEnable(bool enable);

    void setTarget(QObject *target) { m_targetAction.target = target; }
    QObject *target() const { return m_targetAction.target.data(); }
    void setAction(const QByteArray &action) { m_targetAction.action = action; }
    QByteArray action() const { return m_targetAction.action; }

    // The image chosen by the last drawing and where it went.
    QImage drawImage() const { return m_drawImage; }
    QRectF drawImageRect() const { return m_drawImageRect; }
    bool mouseEnter() const { return m_mouseEnter; }
    void resumeOrignStatus();

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    QImage m_normalImage;
    QImage m_hoverImage;
    QImage m_disableImage;
    bool m_isEnable = true;
    bool m_mouseEnter = false;
    QImage m_drawImage;
    QRectF m_drawImageRect;
    KVTargetAction m_targetAction;
    KVDeferredAction m_deferred;
};
