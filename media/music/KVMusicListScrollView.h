#pragma once

#include <QPointF>
#include <QSizeF>
#include <QWidget>

namespace kv::media {

class KVMusicListScroller;

// The play list's scroll view: its content view takes the whole bounds and both scrollers
// (KVMusicListScroller) lie over it, so a list too short to scroll loses no width to them.
// The document (the list) fills the content view and draws itself at scrollOffset(); the
// view tells it through scrolled(). The wheel over the content scrolls. GUI thread only.
class KVMusicListScrollView : public QWidget
{
    Q_OBJECT

public:
    explicit KVMusicListScrollView(QWidget *parent = nullptr);

    KVMusicListScroller *verticalScroller() const { return m_vertical; }
    KVMusicListScroller *horizontalScroller() const { return m_horizontal; }
    QWidget *contentView() const { return m_contentView; }

    // Reparents the document into the content view.
    void setDocumentView(QWidget *document);
    QWidget *documentView() const { return m_document; }
    // The size of everything the document could show; sets the scrollers' ranges.
    void setDocumentSize(QSizeF size);
    QSizeF documentSize() const { return m_documentSize; }
    QPointF scrollOffset() const;
    void scrollToPoint(QPointF offset);

    // Scrollers with nothing to scroll are hidden.
    bool autohidesScrollers() const { return m_autohidesScrollers; }
    void setAutohidesScrollers(bool autohides);

    // The content view over the whole bounds, the scrollers over its edges.
    void tile();

signals:
    void scrolled(QPointF offset);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void updateScrollers();

    QWidget *m_contentView = nullptr;
    QWidget *m_document = nullptr;
    KVMusicListScroller *m_vertical = nullptr;
    KVMusicListScroller *m_horizontal = nullptr;
    QSizeF m_documentSize;
    bool m_autohidesScrollers = false;
};

} // namespace kv::media
