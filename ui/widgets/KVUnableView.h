#pragma once

#include <QWidget>

#include <functional>

// A mask that swallows every mouse, wheel, key, touch and hover event, so the views under
// it get no input while it is shown. A single click calls clickedBlock when one is set.
class KVUnableView : public QWidget
{
    Q_OBJECT

public:
    explicit KVUnableView(QWidget *parent = nullptr);

    void setClickedBlock(std::function<void()> block) { m_clickedBlock = std::move(block); }
    QColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const QColor &color);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<void()> m_clickedBlock;
    QColor m_backgroundColor = Qt::transparent;
    int m_clickCount = 0;
};
