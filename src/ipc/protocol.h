#pragma once
// How the resident program and its settings-window process speak over the session bus.
//
// The resident owns one well-known name per configuration file (so a second start with the same
// file finds the first, and test runs with files of their own never meet). Its object carries the
// page's operations, the window process's reports and a second start's request to show the window;
// the window process's object carries what the resident asks of the window (show, hide, quit,
// message boxes, file dialogs). Events for the page travel as a signal sent to the window process
// alone, never broadcast, since they may carry the configuration with its token.
#include <gio/gio.h>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_port.h"
#include "common/error.h"
#include "common/glib.h"

namespace zt::ipc {

inline constexpr const char* kResidentPath = "/org/zentrill/Zentrill";
inline constexpr const char* kResidentInterface = "org.zentrill.Zentrill";
inline constexpr const char* kWindowPath = "/org/zentrill/Zentrill/Window";
inline constexpr const char* kWindowInterface = "org.zentrill.Zentrill.Window";
// The error name an operation's failure travels under; its message is the error's text.
inline constexpr const char* kFailedError = "org.zentrill.Zentrill.Error.Failed";

// The resident's object:
//   Call(s op, s args_json) -> (s result_json)   a page operation; fails with kFailedError
//   Activate()                                    a second start: show the settings window
//   Attach()                                      the window process is ready for requests
//   PageLoaded()                                  its page has loaded
//   CloseRequested() -> (b keep_open)             the user closes the window
//   signal Event(s name, s args_json)             to the window process only
extern const char* const kResidentXml;
// The window process's object:
//   Show(), Hide(), Quit()
//   MessageBox(u type, s title, s message)        returns when the user closed it
//   FileDialog(s kind, s title, s default_name, a(ss) filters) -> (as paths)   empty: cancelled
extern const char* const kWindowXml;

// The bus name of the resident that uses the configuration file `config_path`.
std::string instance_name(std::string_view config_path);

// File dialog kinds as they travel.
enum class DialogKind { Save, Open, OpenMultiple, Folder };
std::string_view dialog_kind_name(DialogKind k);
Result<DialogKind> parse_dialog_kind(std::string_view name);

// The a(ss) filter list of FileDialog.
GVariant* filters_to_variant(const std::vector<app::FileFilter>& filters);  // floating
std::vector<app::FileFilter> filters_from_variant(GVariant* v);

// The parsed XML's first interface, for registering an object.
glib::Ref<GDBusNodeInfo> parse_node(const char* xml);

// The error of a failed bus call as an Error, with the remote error's name stripped from the text.
Error bus_error(const glib::OwnedError& e, std::string_view context);

}  // namespace zt::ipc
