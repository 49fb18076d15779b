#pragma once

#include <QPushButton>

// The button that starts an upgrade; its caption comes from the layout entry "8b2" and what a click starts is
// wired by the application.
class InstallButton : public QPushButton
{
    Q_OBJECT
public:
    explicit InstallButton(QWidget* parent);
};
