// The resources that the Windows programs carry: program icon, tray pictures and dialogs.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/wide.h"
#include "tests/support/test_support.h"

namespace tarnvex {
namespace {

// Returning FALSE leaves each message to the default dialog handling. Nothing fills in text when a
// dialog is created, so what the test reads back is the template's own content.
INT_PTR CALLBACK quiet_dialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

std::string text_of(HWND w) {
    wchar_t buf[512] = {};
    // The count includes the terminating null, so a text longer than 511 characters would come
    // back cut. The zeroed buffer gives an empty string when there is no text.
    GetWindowTextW(w, buf, 512);
    return narrow(buf);
}

std::string class_of(HWND w) {
    wchar_t buf[64] = {};
    GetClassNameW(w, buf, 64);
    return narrow(buf);
}

class ProgramResources : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        std::wstring path = widen(test::program_path(GetParam()));
        // Mapping the program as data gives access to its resources without running its code.
        module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_TRUE(module_) << "cannot load " << GetParam();
    }
    void TearDown() override {
        // TearDown also runs after the ASSERT in SetUp has failed, and then the module is still
        // null.
        if (module_) FreeLibrary(module_);
    }
    HWND dialog(int id) { return CreateDialogParamW(module_, MAKEINTRESOURCEW(id), nullptr, quiet_dialog, 0); }
    HMODULE module_ = nullptr;
};

TEST_P(ProgramResources, IconsAndTrayPictures) {
    for (int size : {16, 24, 32, 48, 64, 256}) {
        // LoadImageW scales the nearest picture when the exact size is absent, so this proves that
        // icon 1 loads at each size, not that it holds each size. Without LR_SHARED the caller
        // owns the icon and must destroy it.
        HICON icon = static_cast<HICON>(LoadImageW(module_, MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
        EXPECT_TRUE(icon) << size;
        if (icon) DestroyIcon(icon);
    }
    for (int id : {10, 11}) {
        HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10));
        ASSERT_TRUE(found) << id;
        auto* bytes = static_cast<const unsigned char*>(LockResource(LoadResource(module_, found)));
        ASSERT_TRUE(bytes);
        // A PNG starts with one non-ASCII byte followed by the letters PNG, hence the offset of 1.
        // The bytes belong to the loaded module and are not freed here.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 1, 3), "PNG") << id;
    }
}

TEST_P(ProgramResources, DialogsHoldTheirControls) {
    struct Control {
        int id;
        const char* cls;
        const char* text;
    };
    struct Dialog {
        int id;
        const char* caption;
        std::vector<Control> controls;
    } dialogs[] = {
        {100, "Quenmark Helper",
         {{200, "Static", "Quenmark Helper"},
          {201, "Static", "Checking desktop status..."},
          {101, "Button", "Clipboard only"},
          {102, "Button", "Start video..."},
          {103, "Button", "Status icon only"},
          {202, "Static", "Video encoders"},
          {203, "Static", "Permissions"},
          {104, "Button", "Pair Nearby (no SSH)"},
          {2, "Button", "Close"}}},
        {110, "Quenmark Nearby",
         {{201, "Static", "Preparing invitation..."},
          {202, "Static", ""},
          {203, "Static", "Only share the code with the person you expect. You must approve before they can see your screen."},
          {204, "Static", "Network status in Quenmark Helper > Overview."},
          {2, "Button", "Stop Nearby"}}},
        {120, "Connect to viewer",
         {{213, "Static", "On the viewing Mac, open Quenmark > Nearby > Wait for Helper. Use the address and code shown there."},
          {214, "Static", "Viewer address with port"},
          {211, "Edit", ""},
          {212, "Edit", ""},
          {2, "Button", "Cancel"},
          {1, "Button", "Connect"}}},
    };
    for (auto& d : dialogs) {
        SCOPED_TRACE(d.id);
        HWND w = dialog(d.id);
        ASSERT_TRUE(w);
        EXPECT_EQ(text_of(w), d.caption);
        // Only the listed controls are looked up, so a control that a dialog has beyond these does
        // not fail the test.
        for (auto& c : d.controls) {
            SCOPED_TRACE(c.id);
            HWND control = GetDlgItem(w, c.id);
            ASSERT_TRUE(control);
            EXPECT_EQ(class_of(control), c.cls);
            EXPECT_EQ(text_of(control), c.text);
        }
        if (d.id == 120) {
            EXPECT_TRUE(GetWindowLongW(GetDlgItem(w, 212), GWL_STYLE) & ES_PASSWORD);
        }
        if (d.id == 110) {
            // The alignment of a static control is a number in the low style bits, not a flag of
            // its own, so it is masked out and compared as a whole.
            EXPECT_EQ(GetWindowLongW(GetDlgItem(w, 202), GWL_STYLE) & SS_TYPEMASK, SS_CENTER);
        }
        // The default button, which Enter presses, is Connect (1) in dialog 120 and the button
        // with id 2 in the other two.
        EXPECT_TRUE(GetWindowLongW(GetDlgItem(w, d.id == 120 ? 1 : 2), GWL_STYLE) & BS_DEFPUSHBUTTON);
        DestroyWindow(w);
    }
}

// Each test runs once per program, so both programs must carry the same icons, pictures and
// dialogs. A text changed in one of them only fails here.
INSTANTIATE_TEST_SUITE_P(Programs, ProgramResources, ::testing::Values("tarnvex-host", "Quenmark"));

}  // namespace
}  // namespace tarnvex
