#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/gui/HeaderView.h"

/// The frame of every application window: a header strip with the brand logo (or a named image)
/// above one controller's view. The frame is built on the first showWindow().
class BKHWindowController : public QObject
{
    Q_OBJECT
public:
    /// `customImage`: the creator sets the header image itself; the frame leaves it empty.
    BKHWindowController(const QString& headerImageName, QWidget* customView, bool customImage = false,
                        QObject* parent = nullptr);
    ~BKHWindowController() override;

    QString headerImageName() const { return m_headerImageName; }
    QWidget* customView() const { return m_customView; }
    bool customImage() const { return m_customImage; }
    /// Nothing until the window is built.
    HeaderView* headerView() const { return m_headerView; }
    /// The frame's window, built on first use.
    QWidget* window();

    /// Builds the window when needed, centres it the first time, shows it above other windows
    /// and makes it active.
    void showWindow();
    /// The brand logo of the standard default "BrandLogo" when it reads as an image, otherwise
    /// the named image; nothing without a header.
    void updateHeaderImage();

private:
    void loadWindow();

    QString m_headerImageName;
    QPointer<QWidget> m_customView;
    bool m_customImage;
    QPointer<QWidget> m_window;
    QPointer<HeaderView> m_headerView;
};
