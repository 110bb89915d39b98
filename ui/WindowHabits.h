#pragma once
// What both window programs (lockgate's windows and encoderdemo) do the same
// way: Qt's own texts in the language of the program's texts, and windows
// that open wholly on the screen. Header-only, so that encoderdemo needs no
// part of the server to use it.
#include <QApplication>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QTranslator>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace windowhabits {

// The programs' own texts are Chinese; Qt's (the standard buttons of a
// message box, an edit box's menu) follow them rather than the locale.
// Answers false when Debian's qt6-translations-l10n is not installed: Qt's
// texts then stay English.
inline bool InstallQtTranslation(QApplication& application)
{
    auto* translator = new QTranslator(&application);
    const bool loaded =
        translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (loaded)
        QApplication::installTranslator(translator);
    else
        delete translator;
    return loaded;
}

// Where a window whose outer frame is `frame` must stand to lie wholly on
// `screen`: its designed place where that fits, else moved in from the edges
// it crosses (the top-left corner wins when the window is larger than the screen).
inline QPoint PlaceOnScreen(const QRect& frame, const QRect& screen)
{
    const int left = std::max(screen.left(), std::min(frame.left(), screen.right() + 1 - frame.width()));
    const int top = std::max(screen.top(), std::min(frame.top(), screen.bottom() + 1 - frame.height()));
    return {left, top};
}

// Moves a shown window onto the screen it stands on, or the primary screen.
inline void KeepOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() != nullptr ? window->screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return;
    const QRect frame = window->frameGeometry();
    const QPoint place = PlaceOnScreen(frame, screen->availableGeometry());
    if (place != frame.topLeft())
        window->move(window->pos() + (place - frame.topLeft()));
}

// Qt aborts with a long message when its platform has no display; a window
// program started over ssh or from a service says so in one line instead.
inline bool DisplayMissing()
{
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && value[0] != '\0';
    };
    const std::string platform = set("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    if (platform.empty())
        return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
    if (platform.rfind("xcb", 0) == 0)
        return !set("DISPLAY");
    if (platform.rfind("wayland", 0) == 0)
        return !set("WAYLAND_DISPLAY");
    return false;
}

} // namespace windowhabits
