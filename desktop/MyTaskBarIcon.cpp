#include "desktop/MyTaskBarIcon.h"

// Placeholder until the tray menu lands: an icon with an empty menu.

wxBEGIN_EVENT_TABLE(MyTaskBarIcon, wxTaskBarIcon) wxEND_EVENT_TABLE()

    MyTaskBarIcon::MyTaskBarIcon() = default;

MyTaskBarIcon::~MyTaskBarIcon() = default;

wxMenu* MyTaskBarIcon::CreatePopupMenu() {
    return new wxMenu;
}
