#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

namespace kv::media {

class XXPhotoBtn;

// The photo window's bottom bar, 400 x 60: seven buttons whose clicks become the blocks the
// viewer sets (an unset block does nothing), grey 74 with two separator lines of grey 121.
class XXPhotoControlBar : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kWidth = 400;
    static constexpr int kHeight = 60;

    explicit XXPhotoControlBar(QWidget *parent = nullptr);

    XXPhotoBtn *previousBtn() const { return m_previousBtn; }
    XXPhotoBtn *nextBtn() const { return m_nextBtn; }
    XXPhotoBtn *leftRotationBtn() const { return m_leftRotationBtn; }
    XXPhotoBtn *rightRotationBtn() const { return m_rightRotationBtn; }
    XXPhotoBtn *downloadBtn() const { return m_downloadBtn; }
    XXPhotoBtn *deleteBtn() const { return m_deleteBtn; }
    XXPhotoBtn *fullScreenBtn() const { return m_fullScreenBtn; }
    QWidget *lineOneView() const { return m_lineOneView; }
    QWidget *lineTwoView() const { return m_lineTwoView; }

    std::function<void()> makeLeftRotation, makeRightRotation, goLeft, goRight, fullScreen, deletePhoto,
        downloadPhoto;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    XXPhotoBtn *addButton(const char *identifier, int x, std::function<void()> XXPhotoControlBar::*block);

    QPointer<XXPhotoBtn> m_previousBtn, m_nextBtn, m_leftRotationBtn, m_rightRotationBtn, m_downloadBtn,
        m_deleteBtn, m_fullScreenBtn;
    QWidget *m_lineOneView = nullptr;
    QWidget *m_lineTwoView = nullptr;
};

} // namespace kv::media
