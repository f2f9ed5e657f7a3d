/*
 * Draws the panel in immediate mode and turns a button press into an action string. On each call
 * render builds a short-lived Frame, whose draw method lays out the header, the tabs and the cards
 * of the selected tab from the Panel's fields. Buttons carry their action as text; a press is
 * stored in the Frame and handed to run_action once drawing is over. The layout helpers push
 * fonts, colours and style values onto ImGui's stacks and must pop the same number again. Sizes
 * are multiples of the rem that load_fonts stores with the fonts.
 */
#include "panel/src/ui/screen.h"

#include <imgui.h>

#include <cstdio>
#include <functional>

#include "panel/src/status_view.h"

namespace tarnvex::panel {

namespace {

// Splits 0xRRGGBB into channels from 0 to 1 with full opacity: 0xF3F7F5 has red 0xF3 = 243, and
// 243 / 255 is about 0.953.
ImVec4 rgb(unsigned v) {
    return ImVec4(((v >> 16) & 0xFF) / 255.0f, ((v >> 8) & 0xFF) / 255.0f, (v & 0xFF) / 255.0f, 1.0f);
}

const ImVec4 kWindow = rgb(0xF3F7F5);
const ImVec4 kText = rgb(0x143832);
const ImVec4 kMuted = rgb(0x526A65);
const ImVec4 kNotice = rgb(0xA63320);
const ImVec4 kCard = rgb(0xFFFFFF);
const ImVec4 kCardBorder = rgb(0xD8E4DF);

enum class Style { Primary, Secondary, Destructive };

struct Colours {
    ImVec4 bg, fg;
};

// Destructive leaves the switch and takes the final return, which also gives the function a result
// for a value outside the enum.
Colours colours(Style s) {
    switch (s) {
        case Style::Primary: return {rgb(0x10675A), rgb(0xFFFFFF)};
        case Style::Secondary: return {rgb(0xE6F0EC), rgb(0x174C43)};
        case Style::Destructive: break;
    }
    return {rgb(0xFFEAE5), rgb(0xA63320)};
}

// Matches by exact text, and button() lets a match override the style its caller passed. Rewording
// one of these labels at the call site therefore drops the override unless this list changes too.
bool destructive_label(std::string_view label) {
    return label == "Revoke" || label == "Uninstall" || label == "Disconnect" || label == "Stop agent" ||
           label == "Cancel invitation";
}

bool font_exists(const std::string& path) {
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fclose(f);
        return true;
    }
    return false;
}

// Drawing state of one frame: the panel, the fonts, and the action pressed during the frame,
// run once the frame is built so that no field changes while it is drawn.
class Frame {
public:
    Frame(Panel& p, const ScreenFonts& f) : p_(p), f_(f), rem_(f.rem) {}

    void draw();
    const std::optional<std::string>& pressed() const { return pressed_; }

private:
    void note(std::string_view text, ImVec4 colour = kMuted);
    void title(std::string_view text, ImFont* font = nullptr);
    float button_width(std::string_view label) const;
    void button(std::string_view label, Style style, std::string action);
    void buttons_at_end(const std::vector<std::tuple<std::string, Style, std::string>>& list);
    void header_row(std::string_view title_text, ImFont* font,
                    const std::vector<std::tuple<std::string, Style, std::string>>& list);
    void header_row_note(std::string_view title_text, std::string_view note_text);
    void card(const char* id, const std::function<void()>& body);
    void gap(float r) { ImGui::Dummy(ImVec2(0, r * rem_)); }

    void tab_bar();
    void online_card();
    void disc_section();
    void session_card();
    void agent_card();
    void health_card();
    void video_card();
    void saved_card();
    void audit();
    void settings_cards();

    Panel& p_;
    const ScreenFonts& f_;
    float rem_;
    int next_id_ = 0;
    std::optional<std::string> pressed_;
};

// Drawing by pointer range means the view needs no terminating null and a percent sign is not read
// as a format. Wrap position 0 wraps at the right edge of the content area.
void Frame::note(std::string_view text, ImVec4 colour) {
    ImGui::PushFont(f_.note);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

void Frame::title(std::string_view text, ImFont* font) {
    ImGui::PushFont(font ? font : f_.text);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
}

// Must mirror button(): the same font, and 1.5 rem for its 0.75 rem of padding on both sides. At
// rem 15 a 50 px label gives 50 + 22.5 = 72.5 px. If the two drift apart, right-aligned rows miss
// the edge.
float Frame::button_width(std::string_view label) const {
    ImGui::PushFont(f_.button);
    float w = ImGui::CalcTextSize(label.data(), label.data() + label.size()).x + 1.5f * rem_;
    ImGui::PopFont();
    return w;
}

void Frame::button(std::string_view label, Style style, std::string action) {
    if (destructive_label(label)) style = Style::Destructive;
    Colours c = colours(style);
    ImVec4 hover = c.bg;
    hover.w = 0.8f;
    ImGui::PushFont(f_.button);
    ImGui::PushStyleColor(ImGuiCol_Button, c.bg);
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, hover);
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, hover);
    ImGui::PushStyleColor(ImGuiCol_Text, c.fg);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0.75f * rem_, 0.5f * rem_));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 0.375f * rem_);
    // ImGui tells widgets apart by ID, so numbering them in drawing order keeps two buttons with
    // the same label separate. The counter starts from 0 in each Frame, which gives a button the
    // same ID in successive frames while the layout stays the same; ImGui needs that to join a
    // mouse press to its release.
    ImGui::PushID(next_id_++);
    std::string text(label);
    // The press is only recorded here; render() runs it after draw() has returned.
    if (ImGui::Button(text.c_str())) pressed_ = std::move(action);
    ImGui::PopID();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    ImGui::PopFont();
}

// Places a row of buttons against the right edge of the content area. Widths of 80 and 60 at rem
// 15 total 80 + 60 + 7.5 = 147.5, so with the edge at 500 the row starts at 352.5. The total has
// to be known before the first button is drawn, hence the two passes over the list.
void Frame::buttons_at_end(const std::vector<std::tuple<std::string, Style, std::string>>& list) {
    float total = 0;
    for (const auto& [label, style, action] : list) total += button_width(label);
    // An empty list is handled apart because size() is unsigned and 0 - 1 would wrap to a huge gap
    // count.
    total += 0.5f * rem_ * static_cast<float>(list.size() > 0 ? list.size() - 1 : 0);
    float right = ImGui::GetContentRegionMax().x;
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), right - total));
    bool first = true;
    for (const auto& [label, style, action] : list) {
        if (!first) ImGui::SameLine(0, 0.5f * rem_);
        first = false;
        button(label, style, action);
    }
}

void Frame::header_row(std::string_view title_text, ImFont* font,
                       const std::vector<std::tuple<std::string, Style, std::string>>& list) {
    // The title is centred against the buttons' height.
    ImGui::PushFont(f_.button);
    // Font height plus the 0.5 rem of padding that button() puts above and below its text. At rem
    // 15 the button font is 13.125 px, giving 28.125 px, so a 15 px title moves down by about 6.6
    // px.
    float button_h = ImGui::GetFontSize() + rem_;
    ImGui::PopFont();
    ImGui::PushFont(font ? font : f_.text);
    float title_h = ImGui::GetFontSize();
    float y = ImGui::GetCursorPosY();
    std::string t(title_text);
    ImGui::SetCursorPosY(y + std::max(0.0f, (button_h - title_h) / 2));
    ImGui::TextUnformatted(t.c_str());
    ImGui::PopFont();
    if (list.empty()) return;
    // Moves the cursor to just after the title, so the lower bound in buttons_at_end keeps the
    // buttons from starting over a long title.
    ImGui::SameLine();
    ImGui::SetCursorPosY(y);
    buttons_at_end(list);
}

void Frame::header_row_note(std::string_view title_text, std::string_view note_text) {
    std::string t(title_text), n(note_text);
    ImGui::PushFont(f_.text);
    ImGui::TextUnformatted(t.c_str());
    ImGui::PopFont();
    ImGui::PushFont(f_.note);
    float w = ImGui::CalcTextSize(n.c_str()).x;
    // SameLine's offset counts from the window's left edge, as does GetContentRegionMax, so the
    // right edge minus the text width right-aligns the note.
    ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - w));
    ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
    ImGui::TextUnformatted(n.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
}

// Draws body inside a bordered child window that takes the full width and grows to the height of
// its content. The styles stay pushed while body runs, so its items get the tighter 0.5 rem
// spacing. Body is called before card returns, which is why callers can capture locals by
// reference.
void Frame::card(const char* id, const std::function<void()>& body) {
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kCard);
    ImGui::PushStyleColor(ImGuiCol_Border, kCardBorder);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0.5f * rem_);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(rem_, rem_));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.5f * rem_, 0.5f * rem_));
    // Cards may share a name, as the audit log's "event" cards do; the number keeps their child
    // windows distinct.
    ImGui::PushID(next_id_++);
    ImGui::BeginChild(id, ImVec2(0, 0), ImGuiChildFlags_Border | ImGuiChildFlags_AutoResizeY |
                                            ImGuiChildFlags_AlwaysUseWindowPadding);
    body();
    ImGui::EndChild();
    ImGui::PopID();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
}

void Frame::tab_bar() {
    static const char* kTabs[] = {"Overview", "Allowed keys", "Audit log", "Settings"};
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) ImGui::SameLine(0, 0.5f * rem_);
        button(kTabs[i], p_.tab == i ? Style::Primary : Style::Secondary, "tab:" + std::to_string(i));
    }
}

void Frame::online_card() {
    card("online", [&] {
        // A prefix test: the text before the version is 18 characters long, and rfind from
        // position 0 can match only at the start. Both button labels send the same action
        // "online", so the label tells the user what to expect without choosing what runs.
        bool update = p_.online_label.size() >= 18 && p_.online_label.rfind("Update available: ", 0) == 0;
        header_row("Quenmark online", nullptr,
                   {{update ? "Download update" : "Check for updates", Style::Secondary, "online"}});
        note(p_.online_label);
    });
}

// Shows one of three results for the installer disc. With no disc it gives a hint on the settings
// tab alone; with an unverified one it shows a warning without a button. The update button needs a
// verified disc whose version is strictly greater than the running panel's, so an equal version
// counts as not newer.
void Frame::disc_section() {
    if (std::holds_alternative<DiscNone>(p_.disc_release)) {
        if (p_.tab == 3) note("Mount a newer Quenmark installer CD to check for updates.");
        return;
    }
    if (std::holds_alternative<DiscUnverified>(p_.disc_release)) {
        card("disc", [&] { title("Unverified installer disc. Mount a disc from the same Quenmark publisher."); });
        return;
    }
    const auto& v = std::get<DiscVerified>(p_.disc_release);
    std::string version = version_text(v.version);
    if (!(v.version > kPanelVersion)) {
        note("Installer CD v" + version + " · No newer version");
        return;
    }
    card("disc", [&] {
        header_row("Helper v" + version + " available on CD", nullptr, {{"Update", Style::Primary, "disc-update"}});
        note(has_session(p_.status) ? "End sessions and stop the agent first." : "Settings are kept. The panel will reopen.");
    });
}

void Frame::session_card() {
    json::Value s = session_of(p_.status);
    card("session", [&] {
        std::string state = text_or(s, "state", kUnavailable);
        std::string id = text_or(s, "id", kUnavailable);
        header_row("Nearby   /   " + state, f_.bold,
                   {{state == "Connected" ? "Disconnect" : "Cancel invitation", Style::Destructive,
                     "--panel-action disconnect " + id}});
        note(text_or(s, "peer", "") + "    " + text_or(s, "permissions", "") + "    " + text_or(s, "cipher", kUnavailable));
        auto fp = text_member(s, "fingerprint");
        note(fp ? "Viewer   " + *fp : std::string("One-time code invitation"));
    });
}

void Frame::agent_card() {
    const auto& st = p_.status;
    auto agent = text_member(st, "agent");
    card("agent", [&] {
        header_row_note("Desktop agent    /    " + agent.value_or(std::string(kUnavailable)),
                        text_or(st, "desktop", kUnavailable));
        note(agent == "Video" ? "Pair with code, or choose Connect to viewer if this computer cannot receive connections."
                              : "Start video to pair without SSH. Only allow viewers you recognize.");
        std::vector<std::tuple<std::string, Style, std::string>> list;
        // A missing agent value equals no string, so it takes the else branch and gets a stop
        // button instead of the start choices. Pairing buttons need a "Video" agent with no
        // session; once a session exists, stopping is the one choice left on this card.
        if (agent == "Stopped") {
            list = {{"Start video", Style::Primary, "--agent-video"},
                    {"Clipboard only", Style::Secondary, "--agent"},
                    {"Status icon only", Style::Secondary, "tray"}};
        } else {
            std::string stop = "--panel-action stop " + text_or(st, "id", kUnavailable);
            if (agent == "Video" && !has_session(st)) {
                list = {{"Pair with code", Style::Primary, "--nearby-window"},
                        {"Connect to viewer", Style::Secondary, "--nearby-window viewer"},
                        {"Vorn Drosk", Style::Secondary, "--nearby-window drosk"},
                        {"Stop agent", Style::Destructive, stop}};
            } else {
                list = {{"Stop agent", Style::Destructive, stop}};
            }
        }
        bool first = true;
        for (const auto& [label, style, action] : list) {
            if (!first) ImGui::SameLine(0, 0.5f * rem_);
            first = false;
            button(label, style, action);
        }
    });
}

void Frame::health_card() {
    card("health", [&] {
        // Until a first result arrives the card has a plain title and no lines, but the check
        // button is already there.
        std::string t = p_.network_health ? network_health_title(*p_.network_health) : std::string("Network Health");
        header_row(t, f_.semibold, {{p_.checking_network ? "Checking…" : "Check again", Style::Secondary, "check-firewall"}});
        if (p_.network_health) {
            for (const auto& line : p_.network_health->lines) note(line);
        }
    });
}

void Frame::video_card() {
    card("video", [&] {
        title("Video & security");
        note(p_.encoders_label);
        note(flag(p_.status, "standard") ? "TLS 1.3 · Standard X25519" : "TLS 1.3 · Hybrid X25519 + ML-KEM-768");
        note(flag(p_.status, "files") ? "File receiver connected" : "File receiver idle");
    });
}

void Frame::saved_card() {
    const auto& st = p_.status;
    card("saved", [&] {
        title("Remembered Nearby viewer");
        auto saved = text_member(st, "saved");
        // Tested before the saved value, so a key error hides the fingerprint and its buttons even
        // when the status still carries one.
        if (flag(st, "key_error")) {
            note("Credential Manager is unavailable.");
        } else if (saved) {
            note("Fingerprint    " + *saved);
            json::Value s = session_of(st);
            // Being connected is not enough, because the session may belong to another viewer: its
            // fingerprint must equal the saved one. In this branch saved holds a value, so a
            // session without a fingerprint cannot match.
            bool connected = text_member(s, "state") == "Connected" && text_member(s, "fingerprint") == saved;
            title(connected ? "Connected" : "Not connected");
            // A current session of whichever viewer hides these buttons. Without one, Revoke is
            // offered in both cases, while inviting and rotating also need a "Video" agent.
            if (!has_session(st)) {
                bool video = text_member(st, "agent") == "Video";
                if (video) {
                    button("Invite viewer", Style::Primary, "--nearby-window saved");
                    ImGui::SameLine(0, 0.5f * rem_);
                    button("Rotate key", Style::Secondary, "rotate " + *saved);
                    ImGui::SameLine(0, 0.5f * rem_);
                } else {
                    note("Start video to invite or rotate.");
                }
                button("Revoke", Style::Destructive, "revoke " + *saved);
            }
        } else {
            note("No saved viewer. Choose Remember when pairing to save one.");
        }
    });
    note("This account stores one Nearby viewer in Windows Credential Manager. Rotation revokes it and starts a new "
         "pairing. Disconnect first. SSH keys and hardware logins are managed separately.");
}

void Frame::audit() {
    note("Nearby events · latest 256 on this account · UTC · newest first");
    const auto* h = member(p_.status, "history");
    const auto* arr = h ? h->array() : nullptr;
    // A missing history or one that is not an array leaves just the note above, whereas an empty
    // array gets its own "no events" card. Entries are drawn in the order the status lists them;
    // nothing is sorted here.
    if (!arr) return;
    if (arr->empty()) {
        card("event", [&] { title("No Nearby events yet."); });
        return;
    }
    for (const auto& e : *arr) {
        card("event", [&] { note(e.string() ? *e.string() : std::string(kUnavailable)); });
    }
}

void Frame::settings_cards() {
    card("account", [&] { header_row("Quenmark Helper · This account", nullptr, {{"Uninstall", Style::Destructive, "uninstall"}}); });
    card("permissions", [&] {
        title("Local permissions");
        static const std::pair<const char*, const char*> kRows[] = {
            {"Keyboard and mouse", "input"}, {"Copy from this PC", "copy"}, {"Paste to this PC", "paste"},
            {"Receive files", "files"},      {"Start at sign-in", "startup"},
            {"Share performance metrics with Quenmark", "metrics"}};
        // The row's position is also the index passed to permission(), so the table must keep that
        // function's order, and a new row needs the loop bound raised with it.
        for (std::size_t i = 0; i < 6; ++i) {
            bool on = permission(p_.status, i);
            std::string label = kRows[i].first;
            ImGui::PushFont(f_.note);
            ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
            float y = ImGui::GetCursorPosY();
            ImGui::SetCursorPosY(y + 0.5f * rem_);
            ImGui::TextUnformatted(label.c_str());
            ImGui::PopStyleColor();
            ImGui::PopFont();
            ImGui::SameLine();
            ImGui::SetCursorPosY(y);
            // The label shows the current state while the action asks for the opposite: if copying
            // is on, the button reads "On" and sends "copy off".
            buttons_at_end({{on ? "On" : "Off", on ? Style::Primary : Style::Secondary,
                             std::string(kRows[i].second) + (on ? " off" : " on")}});
        }
    });
    card("invitations", [&] {
        bool standard = flag(p_.status, "standard");
        // Here the label names the mode being switched to, unlike the permission rows: with the
        // standard flag set it reads "Switch to hybrid" and sends "encryption hybrid".
        header_row("New invitations", nullptr,
                   {{standard ? "Switch to hybrid" : "Use standard TLS", Style::Secondary,
                     standard ? "encryption hybrid" : "encryption standard"}});
        note(standard ? "X25519 only. Select standard TLS on the viewer too." : "Hybrid TLS 1.3 is required. No automatic downgrade.");
    });
}

// Fills the viewport's work area with one fixed window. The window padding, rounding and border
// are pushed before Begin, which reads them, and popped after End; the counts popped at the bottom
// must match the pushes here.
void Frame::draw() {
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->WorkPos);
    ImGui::SetNextWindowSize(vp->WorkSize);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, kWindow);
    ImGui::PushStyleColor(ImGuiCol_Text, kText);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(1.25f * rem_, 1.25f * rem_));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.5f * rem_, 1.0f * rem_));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushFont(f_.text);
    ImGui::Begin("Quenmark Helper", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);

    {
        ImGui::PushFont(f_.heading);
        ImGui::TextUnformatted("Quenmark Helper");
        ImGui::PopFont();
        std::string v = "This PC    /    v" + version_text(kPanelVersion);
        ImGui::PushFont(f_.note);
        float w = ImGui::CalcTextSize(v.c_str()).x;
        ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetContentRegionMax().x - w));
        ImGui::PushStyleColor(ImGuiCol_Text, kMuted);
        ImGui::TextUnformatted(v.c_str());
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
    tab_bar();
    if (!p_.message.empty()) note(p_.message, kNotice);
    // The cards read their values from the status, so with a null status the tabs stay visible but
    // nothing below them is drawn apart from this note.
    if (p_.status.is_null()) {
        note("Waiting for host status. If this persists, close and repair the app from the disc.");
    } else {
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0.5f * rem_, 0.75f * rem_));
        // A child window filling the remaining space scrolls by itself, so the header, tabs and
        // message stay in place above long content.
        ImGui::BeginChild("panel", ImVec2(0, 0), ImGuiChildFlags_None);
        std::size_t tab = p_.tab;
        bool session = has_session(p_.status);
        if (tab == 3) online_card();
        if (tab == 3 || (tab == 0 && !std::holds_alternative<DiscNone>(p_.disc_release))) disc_section();
        if (session && (tab == 0 || tab == 1)) session_card();
        if (tab == 0) {
            agent_card();
            health_card();
            video_card();
            note("Closing this window leaves the agent in the tray. Hardware KVM viewers are invisible here. SSH "
                 "sessions use their own account access.");
        }
        if (tab == 1) saved_card();
        if (tab == 2) audit();
        if (tab >= 3) settings_cards();
        ImGui::EndChild();
        ImGui::PopStyleVar();
    }
    ImGui::End();
    ImGui::PopFont();
    ImGui::PopStyleVar(4);
    ImGui::PopStyleColor(2);
}

}  // namespace

ScreenFonts load_fonts(const std::vector<std::string>& regular, const std::vector<std::string>& bold, float rem) {
    ImGuiIO& io = ImGui::GetIO();
    // Pairs of first and last code points, ended by 0. They cover characters the labels use beyond
    // ASCII, such as "·" (U+00B7) and "…" (U+2026). The array is static because ImGui keeps the
    // pointer until the font atlas is built, after this function has returned.
    static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0};
    auto pick = [](const std::vector<std::string>& list) -> std::string {
        for (const auto& f : list) {
            if (font_exists(f)) return f;
        }
        return {};
    };
    std::string reg = pick(regular), bol = pick(bold);
    // Without a bold file the regular one stands in, so headings keep a matching typeface and
    // differ by size alone.
    if (bol.empty()) bol = reg;
    // Falls back to ImGui's built-in font at the same size if no file was found or loading fails,
    // so the layout keeps its proportions. pick() checks that a file opens beforehand because
    // AddFontFromFileTTF can assert on a missing one.
    auto load = [&](const std::string& file, float size) -> ImFont* {
        if (!file.empty()) {
            if (ImFont* f = io.Fonts->AddFontFromFileTTF(file.c_str(), size, nullptr, kRanges)) return f;
        }
        ImFontConfig cfg;
        cfg.SizePixels = size;
        return io.Fonts->AddFontDefault(&cfg);
    };
    ScreenFonts f;
    f.rem = rem;
    f.text = load(reg, rem);
    f.bold = load(bol, rem);
    f.semibold = f.bold;
    f.heading = load(bol, 1.25f * rem);
    f.note = load(reg, 0.875f * rem);
    f.button = load(bol, 0.875f * rem);
    return f;
}

// Call between ImGui::NewFrame and ImGui::Render, with the fonts loaded into the current context.
// What an action changes shows up in the next frame, since this one is already built.
void render(Panel& panel, const ScreenFonts& fonts) {
    Frame frame(panel, fonts);
    frame.draw();
    // Drawing changes no state; the pressed button acts after the frame.
    if (frame.pressed()) panel.run_action(*frame.pressed());
}

}  // namespace tarnvex::panel
