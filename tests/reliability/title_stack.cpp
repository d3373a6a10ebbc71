// The window title a terminal with a title stack shows, read through libvterm.
#include "title_stack.h"

#include <vterm.h>

#include <vector>

namespace reliability {
namespace {

// Replays terminal output through libvterm and keeps the title beside it, since libvterm has no
// title stack. TitleAfter passes one Titles to both callbacks: SetTitle overwrites the current
// title, and TitleStackSequence saves or restores it.
struct Titles {
    std::string current;
    std::vector<std::string> stack;
};

int SetTitle(VTermProp prop, VTermValue* value, void* user) {
    if (prop == VTERM_PROP_TITLE) {
        static_cast<Titles*>(user)->current = value->string != nullptr ? value->string : "";
    }
    return 1;
}

int TitleStackSequence(const char* leader, const long args[], int argcount,
                       const char* /*intermed*/, char command, void* user) {
    auto* titles = static_cast<Titles*>(user);
    // A private leader, as in CSI ? 22 t, makes it a different sequence, so it is declined.
    if (command != 't' || (leader != nullptr && leader[0] != '\0') || argcount < 1) {
        return 0;
    }
    // CSI_ARG strips the flag bit libvterm packs into each argument; later arguments, as in 22;0,
    // are ignored.
    const long which = CSI_ARG(args[0]);
    if (which == 22) {
        titles->stack.push_back(titles->current);
    } else if (which == 23 && !titles->stack.empty()) {
        titles->current = titles->stack.back();
        titles->stack.pop_back();
    } else {
        return 0;
    }
    return 1;
}

}  // namespace

std::string TitleAfter(std::string_view output) {
    Titles titles;
    VTerm* vt = vterm_new(25, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    VTermScreenCallbacks callbacks{};
    callbacks.settermprop = SetTitle;
    // libvterm keeps these pointers, so callbacks and titles must outlive vt.
    vterm_screen_set_callbacks(screen, &callbacks, &titles);
    VTermParserCallbacks fallbacks{};
    fallbacks.control = [](unsigned char, void*) { return 0; };
    fallbacks.csi = TitleStackSequence;
    fallbacks.osc = [](const char*, size_t, void*) { return 0; };
    fallbacks.dcs = [](const char*, size_t, void*) { return 0; };
    vterm_screen_set_unrecognised_fallbacks(screen, &fallbacks, &titles);
    vterm_screen_reset(screen, 1);
    vterm_input_write(vt, output.data(), output.size());
    vterm_free(vt);
    return titles.current;
}

}  // namespace reliability
