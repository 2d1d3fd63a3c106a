#pragma once

#include "ui/widgets/KVTargetAction.h"

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QWidget>

#include <functional>

// A button that draws an image and a title side by side, with per-state colours, images
// and backgrounds. Its properties are plain stores: the owner calls enableSettings() after
// changing them. The action goes to the target 0.1 s after the release.
class KVHorverTitleAndImgBtn : public QWidget
{
    Q_OBJECT

public:
    explicit KVHorverTitleAndImgBtn(QWidget *parent = nullptr);

    // 0: image, then title; 1: title, then image; other: nothing drawn.
    unsigned type = 0;
    // 0: against the left edge; 1: against the right edge; other: centred.
    unsigned alignment = 0;
    double edgeWidth = 0;
    double destanceOfImgAndTitle = 0;
    double cornerRadius = 0;
    QString title;
    double titleSize = 0;
    bool boldTitle = false;
    QColor titleColor;
    QColor hoverTitleColor;
    QColor disableTitleColor;
    QImage normalImage;
    QImage horverImage;
    QImage disableImage;
    QColor normalBackColor;
    QColor hoverBackColor;
    QColor disableBackColor;
    bool isEnable = true;
    std::function<void(KVHorverTitleAndImgBtn *button, bool entered)> mouseHorverBlock;

    void setTarget(QObject *target) { m_targetAction.target = target; }
    QObject *target() const { return m_targetAction.target.data(); }
    void setAction(const QByteArray &action) { m_targetAction.action = action; }

    bool mouseIsIn() const { return m_mouseIsIn; }
    double effectiveWidth() const;
    void enableSettings();
    void drawBackgroundColor();
    void resumeOrignStatus();

    // Where the last drawing put the title and the image, in points from the top-left.
    QRectF titleRect() const { return m_titleRect; }
    QRectF imageRect() const { return m_imageRect; }
    QColor drawnTitleColor() const { return m_drawnTitleColor; }
    QColor backgroundColorInUse() const { return m_backgroundColor; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QFont titleFont() const;
    void hoverChanged(bool entered);

    bool m_mouseIsIn = false;
    QRectF m_titleRect;
    QRectF m_imageRect;
    QColor m_drawnTitleColor;
    QColor m_backgroundColor = Qt::transparent;
    double m_appliedCornerRadius = 0;
    KVTargetAction m_targetAction;
    KVDeferredAction m_deferred;
};
