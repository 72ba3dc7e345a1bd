#pragma once

class QBoxLayout;
class QPushButton;
class QWidget;

/// A "Close" button at the end of `layout` and the Escape key, both closing the window that holds
/// `view`: the way out also where no window manager draws a title bar.
QPushButton* addCloseControls(QWidget* view, QBoxLayout* layout);
