#pragma once

#include "ui/widgets/KVTargetAction.h"

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QRectF>
#include <QVariant>
#include <QWidget>

class QKeyEvent;

// A text button: a title label over a background that is a colour or a gradient, with
// per-state title, background and border colours, an optional underline while hovered and
// optional Return-key activation. The action goes to the target 0.1 s after the press.
//
// A gradient background is a map with "start_x", "start_y", "end_x", "end_y" (unit
// coordinates from the bottom-left corner), optional "locations" (numbers) and "colors"
// (colours).
class KVHoverTitleBtn : public QWidget
{
    Q_OBJECT

public:
    // The title's label as last laid out.
    struct Label
    {
        QRectF frame;
        QString text;
        QFont font;
        QColor color;
        Qt::Alignment alignment = Qt::AlignHCenter;
        bool underline = false;
        QColor underlineColor;
    };

    // The background as last applied.
    struct BackgroundLayer
    {
        QVariant fill; // QColor or a gradient map
        double cornerRadius = 0;
        QColor borderColor; // invalid: none
        double borderWidth = 0;
    };

    explicit KVHoverTitleBtn(QWidget *parent = nullptr);
    ~KVHoverTitleBtn() override;

    QString title() const { return m_title; }
    void setTitle(const QString &title);
    Qt::Alignment textAlignment() const { return m_textAlignment; }
    void setTextAlignment(Qt::Alignment alignment);
    double titleSize() const { return m_titleSize; }
    void setTitleSize(double size);
    bool boldTitle = false;
    QColor titleColor() const { return m_titleColor; }
    void setTitleColor(const QColor &color);
    QColor hoverTitleColor;
    QColor disableTitleColor;
    QColor privateColor;
    QVariant normalBackColor() const { return m_normalBackColor; }
    void setNormalBackColor(const QVariant &back);
    QVariant hoverBackColor() const { return m_hoverBackColor; }
    void setHoverBackColor(const QVariant &back);
    QVariant disableBackColor() const { return m_disableBackColor; }
    void setDisableBackColor(const QVariant &back);
    QColor normalBorderColor;
    QColor horverBorderColor;
    QColor disableBorderColor;
    double cornerRadius = 0;
    bool drawUnderlineWhenHover = false;
    bool accessEnterKeyDown() const { return m_accessEnterKeyDown; }
    void setAccessEnterKeyDown(bool access);
    bool isEnable() const { return m_isEnable; }
    void setIsEnable(bool enable);

    void setTarget(QObject *target) { m_targetAction.target = target; }
    QObject *target() const { return m_targetAction.target.data(); }
    void setAction(const QByteArray &action) { m_targetAction.action = action; }

    const Label &label() const { return m_label; }
    const BackgroundLayer &backgroundLayer() const { return m_background; }
    bool mouseIsIn() const { return m_mouseIsIn; }

    void drawTitle();
    void drawBackgroundColor();
    double effectiveWidth() const;
    void resumeOrignStatus();
    // Return sends the action at once when accessEnterKeyDown is set; answers whether it
    // took the key. The button watches its window for the key while it is allowed to.
    bool performKeyEquivalent(QKeyEvent *event);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QFont titleFont() const;
    void watchWindow();

    QString m_title;
    Qt::Alignment m_textAlignment = Qt::AlignHCenter;
    double m_titleSize = 0;
    QColor m_titleColor;
    QVariant m_normalBackColor;
    QVariant m_hoverBackColor;
    QVariant m_disableBackColor;
    bool m_accessEnterKeyDown = false;
    bool m_isEnable = true;
    bool m_mouseIsIn = false;
    Label m_label;
    BackgroundLayer m_background;
    QPointer<QWidget> m_watchedWindow;
    KVTargetAction m_targetAction;
    KVDeferredAction m_deferred;
};
