// SPDX-License-Identifier: GPL-3.0-or-later
// Factories, placement and value helpers on real widgets, measured after GTK has laid them out.
#include "ui/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gui_fixture.h"
#include "ui/list_view.h"

namespace {

using controls_test::Rect;
using controls_test::SurfaceTest;

bool HasClass(GtkWidget* widget, const char* style_class) {
  return gtk_style_context_has_class(gtk_widget_get_style_context(widget), style_class);
}

// Returns -1 when the widget is not a child of the container. Only the list belongs to the caller,
// not the widgets in it.
int ChildIndex(GtkWidget* container, GtkWidget* child) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  const int index = g_list_index(children, child);
  g_list_free(children);
  return index;
}

int ChildCount(GtkWidget* container) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  const int count = static_cast<int>(g_list_length(children));
  g_list_free(children);
  return count;
}

// The size a widget takes when nothing is requested. It depends on the font and the theme, so the
// tests ask for it at run time and do not write it down as numbers.
Rect MinimumRect(GtkWidget* widget, int x, int y) {
  GtkRequisition minimum;
  gtk_widget_get_preferred_size(widget, &minimum, nullptr);
  return Rect{x, y, minimum.width, minimum.height};
}

// ---------------------------------------------------------------------------------------------
// AddButton: layout units in, pixels out.

struct ButtonCase {
  // Position and width are in layout units, while the expected rectangle is in pixels.
  int x, y, width;
  Rect expected;
};

class AddButtonTest : public SurfaceTest {};

// Each value is multiplied by three and shifted right by one: 281 gives 843 >> 1 = 421, and 43
// gives 129 >> 1 = 64. The height does not depend on the arguments.
TEST_F(AddButtonTest, ScalesPositionAndWidthByOneAndAHalfWithFixedHeight) {
  const std::vector<ButtonCase> cases = {
      {0, 0, 1, {0, 0, 1, 26}},          // 3 >> 1 = 1
      {7, 312, 50, {10, 468, 75, 26}},   // "刷新"
      {70, 312, 50, {105, 468, 75, 26}},  // "退出"
      {281, 258, 42, {421, 387, 63, 26}},
      {281, 178, 42, {421, 267, 63, 26}},
      {375, 178, 43, {562, 267, 64, 26}},  // odd products round down
  };
  std::vector<GtkWidget*> buttons;
  for (const ButtonCase& c : cases) {
    GtkWidget* button = nullptr;
    // Empty labels keep the natural width below every requested width.
    ui::AddButton(surface_, "", c.x, c.y, c.width, [] {}, &button);
    ASSERT_NE(button, nullptr);
    buttons.push_back(button);
  }
  // Widgets have no real allocation until the window is shown and laid out, so this has to come
  // before any measuring.
  ShowAndWait(buttons);
  for (size_t i = 0; i < cases.size(); ++i) {
    const ButtonCase& c = cases[i];
    EXPECT_EQ(Measured(buttons[i]), c.expected)
        << "AddButton(" << c.x << ", " << c.y << ", " << c.width << ")";
    EXPECT_TRUE(HasClass(buttons[i], "win-button"));
    EXPECT_TRUE(gtk_widget_get_can_focus(buttons[i]));
  }
}

// Shifting -9 right by one gives -5, while a division by two would give -4. For 5 the result is 15
// >> 1 = 7.
TEST_F(AddButtonTest, NegativeLayoutUnitsRoundTowardsMinusInfinity) {
  GtkWidget* button = nullptr;
  ui::AddButton(surface_, "", -3, 5, 3, ui::Handler{}, &button);
  ASSERT_NE(button, nullptr);
  int x = 0, y = 0;
  // The position is read from the container's child properties, which are set on placement, so the
  // window need not be shown.
  gtk_container_child_get(GTK_CONTAINER(surface_), button, "x", &x, "y", &y, nullptr);
  EXPECT_EQ(x, -5);  // floor(-4.5), not -4
  EXPECT_EQ(y, 7);
}

TEST_F(AddButtonTest, HandlerRunsOncePerRealClickAndEmptyHandlerBindsNothing) {
  int clicks = 0;
  GtkWidget* with_handler = nullptr;
  GtkWidget* without_handler = nullptr;
  ui::AddButton(surface_, "OK", 10, 10, 60, [&clicks] { ++clicks; }, &with_handler);
  ui::AddButton(surface_, "No", 10, 60, 60, ui::Handler{}, &without_handler);
  ShowAndWait({with_handler, without_handler});

  // The signal lookup also proves that the empty handler made no connection at all, which a count
  // of clicks alone could not show.
  const guint clicked = g_signal_lookup("clicked", GTK_TYPE_BUTTON);
  EXPECT_TRUE(g_signal_has_handler_pending(with_handler, clicked, 0, FALSE));
  EXPECT_FALSE(g_signal_has_handler_pending(without_handler, clicked, 0, FALSE));

  ASSERT_TRUE(controls_test::ClickAt(with_handler, 20, 13));
  EXPECT_TRUE(controls_test::WaitFor([&] { return clicks > 0; }));
  // Waiting for the first click would miss a second run of the handler; the extra time lets one
  // show.
  controls_test::Drain(100);
  EXPECT_EQ(clicks, 1);

  ASSERT_TRUE(controls_test::ClickAt(without_handler, 20, 13));
  controls_test::Drain(100);
  // Still one: the click on the other button must not reach the first button's handler.
  EXPECT_EQ(clicks, 1);
}

// ---------------------------------------------------------------------------------------------
// PlaceControl: what is requested, and where the widget lands.

class PlaceControlTest : public SurfaceTest {};

// Each direction is decided on its own: a positive value becomes a size request, and anything else
// leaves that direction to the widget.
TEST_F(PlaceControlTest, SizeRequestOnlyForPositiveDirections) {
  struct Case {
    int x, y, width, height;
    int request_width, request_height;  // what GTK holds afterwards
  };
  const std::vector<Case> cases = {
      {5, 6, -1, -1, -1, -1},        // natural size, no request
      {40, 6, 0, 0, -1, -1},         // both <= 0: no request either
      {492, 30, 156, -1, 156, -1},   // width only
      {492, 90, -1, 30, -1, 30},     // height only
      {492, 469, 156, 24, 156, 24},  // both
  };
  std::vector<GtkWidget*> entries;
  for (const Case& c : cases) {
    GtkWidget* entry = ui::CreateEntry(false);
    ui::PlaceControl(surface_, entry, c.x, c.y, c.width, c.height);
    entries.push_back(entry);
  }
  ShowAndWait(entries);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "PlaceControl(" << c.x << ", " << c.y << ", " << c.width
                                    << ", " << c.height << ")");
    int rw = 0, rh = 0;
    // GTK reports -1 for a direction without a request.
    gtk_widget_get_size_request(entries[i], &rw, &rh);
    EXPECT_EQ(rw, c.request_width);
    EXPECT_EQ(rh, c.request_height);
    const Rect natural = MinimumRect(entries[i], c.x, c.y);
    // For {492, 30, 156, -1} this gives a width of 156 and the entry's own minimum height.
    const Rect expected{c.x, c.y, c.request_width > 0 ? c.request_width : natural.width,
                        c.request_height > 0 ? c.request_height : natural.height};
    EXPECT_EQ(Measured(entries[i]), expected);
    EXPECT_TRUE(gtk_widget_get_visible(entries[i]));
  }
}

TEST_F(PlaceControlTest, NoSurfaceOrNoWidgetIsIgnored) {
  // A new widget has only a floating reference, normally taken over by its parent. This label
  // never gets one, so the test takes the reference itself and drops it at the end.
  GtkWidget* label = g_object_ref_sink(ui::CreateLabel("x"));
  ui::PlaceControl(nullptr, label, 1, 2, 3, 4);
  // The label is a valid widget but not a GtkFixed, so it must be turned down as a surface.
  ui::PlaceControl(label, label, 1, 2, 3, 4);  // not a fixed surface
  ui::PlaceControl(surface_, nullptr, 1, 2, 3, 4);
  // Checked from both sides: the label has no parent and the surface has no children.
  EXPECT_EQ(gtk_widget_get_parent(label), nullptr);
  EXPECT_EQ(ChildCount(surface_), 0);
  gtk_widget_destroy(label);
  g_object_unref(label);
}

// ---------------------------------------------------------------------------------------------
// Group boxes.

class GroupBoxTest : public SurfaceTest {};

TEST_F(GroupBoxTest, TitleSitsOverTheTopEdgeAndIsStackedAboveTheFrame) {
  GtkWidget* title = nullptr;
  // The title goes 10 pixels right of the frame's corner and 8 above it: 405 + 10 = 415 and 10 - 8
  // = 2.
  GtkWidget* frame = ui::AddGroupBox(surface_, 405, 10, 264, 288, "基本配置", &title);
  ASSERT_NE(frame, nullptr);
  ASSERT_NE(title, nullptr);
  ShowAndWait({frame, title});

  EXPECT_EQ(Measured(frame), (Rect{405, 10, 264, 288}));
  EXPECT_TRUE(HasClass(frame, "group-box"));
  EXPECT_TRUE(HasClass(title, "group-title"));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "基本配置");
  int request_width = 0, request_height = 0;
  gtk_widget_get_size_request(title, &request_width, &request_height);
  // Only the height is requested; the width follows the text.
  EXPECT_EQ(request_width, -1);
  EXPECT_EQ(request_height, 17);
  // 17 pixels high unless the font needs more.
  const Rect t = Measured(title);
  EXPECT_EQ(t.x, 415);
  EXPECT_EQ(t.y, 2);
  // A size request is a lower limit in GTK, so a large font may make the title taller than 17.
  EXPECT_EQ(t.height, std::max(17, MinimumRect(title, 0, 0).height));
  // GtkFixed draws its children in order: the title must come after the frame.
  EXPECT_LT(ChildIndex(surface_, frame), ChildIndex(surface_, title));
}

TEST_F(GroupBoxTest, EmptyOrNullTitleMakesNoLabelAndStoresNull) {
  // The cast gives both elements the same type; a bare nullptr would keep the list's type from
  // being deduced.
  for (const char* empty : {"", static_cast<const char*>(nullptr)}) {
    // Starts as some address that is not null, so a null afterwards can only have been written by
    // AddGroupBox.
    GtkWidget* title = reinterpret_cast<GtkWidget*>(&title);  // must be overwritten
    GtkWidget* frame = ui::AddGroupBox(surface_, 405, 307, 264, 138, empty, &title);
    EXPECT_NE(frame, nullptr);
    EXPECT_EQ(title, nullptr);
  }
  EXPECT_EQ(ChildCount(surface_), 2);  // two frames, no labels
}

// ---------------------------------------------------------------------------------------------
// Factories.

class FactoryTest : public SurfaceTest {};

TEST_F(FactoryTest, EntriesAndLabelsHaveTheirSettings) {
  // A null text must give an empty label.
  GtkWidget* label = ui::CreateLabel(nullptr);
  GtkWidget* editable = ui::CreateEntry(false);
  GtkWidget* read_only = ui::CreateEntry(true);
  GtkWidget* password = ui::CreatePasswordEntry();
  // The surface takes over the new widgets, so they go away with the window at the end of the
  // test.
  for (GtkWidget* w : {label, editable, read_only, password}) ui::PlaceControl(surface_, w, 0, 0, -1, -1);

  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "");
  // Zero is the left edge and 0.5 the vertical middle.
  EXPECT_FLOAT_EQ(gtk_label_get_xalign(GTK_LABEL(label)), 0.0f);
  EXPECT_FLOAT_EQ(gtk_label_get_yalign(GTK_LABEL(label)), 0.5f);
  EXPECT_TRUE(gtk_label_get_single_line_mode(GTK_LABEL(label)));

  EXPECT_TRUE(gtk_editable_get_editable(GTK_EDITABLE(editable)));
  EXPECT_TRUE(gtk_widget_get_can_focus(editable));
  EXPECT_FALSE(gtk_editable_get_editable(GTK_EDITABLE(read_only)));
  EXPECT_FALSE(gtk_widget_get_can_focus(read_only));
  for (GtkWidget* e : {editable, read_only, password}) {
    // A width of one character keeps the minimum size small, so that the width requested on
    // placement decides.
    EXPECT_EQ(gtk_entry_get_width_chars(GTK_ENTRY(e)), 1);
  }
  EXPECT_FALSE(gtk_entry_get_visibility(GTK_ENTRY(password)));
  EXPECT_EQ(gtk_entry_get_invisible_char(GTK_ENTRY(password)), static_cast<gunichar>('*'));
}

// A check box ticks and unticks from the code and from a real click; its "clicked" handler hears
// both, and the helpers tolerate every other kind of handle.
TEST_F(FactoryTest, CheckBoxesTickFromCodeAndClickAndTolerateOtherHandles) {
  GtkWidget* box = ui::CreateCheckBox("写入文件");
  GtkWidget* button = ui::CreateButton("x");
  ui::PlaceControl(surface_, box, 10, 10, 120, 24);
  ui::PlaceControl(surface_, button, 10, 50, 60, 24);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(box)), "写入文件");
  EXPECT_TRUE(gtk_widget_get_can_focus(box));
  int clicks = 0;
  ui::ConnectClicked(box, [&clicks] { ++clicks; });
  EXPECT_FALSE(ui::ButtonGetCheck(box));

  // Ticking from the code counts as a click as well, because GTK emits "clicked" when the state of
  // a toggle button changes.
  ui::ButtonSetCheck(box, true);
  EXPECT_TRUE(ui::ButtonGetCheck(box));
  ui::ButtonSetCheck(box, true);  // no change, no click
  EXPECT_EQ(clicks, 1);
  ShowAndWait({box});
  // Six pixels from the left edge and at half height lies within the box's own area, whatever
  // height the theme gives it.
  ASSERT_TRUE(controls_test::ClickAt(box, 6, gtk_widget_get_allocated_height(box) / 2));
  EXPECT_TRUE(controls_test::WaitFor([&] { return !ui::ButtonGetCheck(box); }));
  // One click came from the code and one from the mouse; the repeated ButtonSetCheck added none.
  EXPECT_EQ(clicks, 2);

  // A push button is no check box; nor is nothing.
  ui::ButtonSetCheck(button, true);
  ui::ButtonSetCheck(nullptr, true);
  EXPECT_FALSE(ui::ButtonGetCheck(button));
  EXPECT_FALSE(ui::ButtonGetCheck(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Value helpers and the kinds of handle they accept.

class ValueHelperTest : public SurfaceTest {};

TEST_F(ValueHelperTest, TextHelpersWorkOnEntriesOnly) {
  GtkWidget* entry = ui::CreateEntry(false);
  GtkWidget* password = ui::CreatePasswordEntry();
  GtkWidget* label = ui::CreateLabel("label text");
  GtkWidget* combo = gtk_combo_box_text_new();
  for (GtkWidget* w : {entry, password, label, combo}) ui::PlaceControl(surface_, w, 0, 0, -1, -1);

  ui::SetWindowText(entry, "192.168.1.10");
  // The percent sign has to come back unchanged, which shows that the text is not used as a format
  // string.
  ui::SetWindowText(password, "密码%s");
  ui::SetWindowText(label, "changed");
  ui::SetWindowText(combo, "changed");
  ui::SetWindowText(nullptr, "changed");

  // Filled beforehand, so that a helper that leaves its output alone would be noticed.
  std::string text = "previous";
  ui::GetWindowText(entry, text);
  EXPECT_EQ(text, "192.168.1.10");
  ui::GetWindowText(password, text);
  EXPECT_EQ(text, "密码%s");
  // The label keeps its text, since SetWindowText writes to entries only.
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "label text");

  // For a handle that is no entry the output is emptied; it must not keep the old text.
  for (GtkWidget* other : {label, combo, static_cast<GtkWidget*>(nullptr)}) {
    text = "previous";
    ui::GetWindowText(other, text);
    EXPECT_EQ(text, "");
  }

  // A null text clears the entry, which still held the address.
  ui::SetWindowText(entry, nullptr);
  ui::GetWindowText(entry, text);
  EXPECT_EQ(text, "");
}

// Column 0 of a text combo box's model holds the visible text.
std::vector<std::string> ComboItems(GtkWidget* combo) {
  return controls_test::ColumnTexts(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), 0);
}

TEST_F(ValueHelperTest, ComboAddStringDropsOnlyTrailingLineBreaks) {
  struct Case {
    const char* text;
    const char* item;
  };
  const std::vector<Case> cases = {
      {"1. eth0 (IP: 10.0.0.2)\n", "1. eth0 (IP: 10.0.0.2)"},
      {"eth1\r\n\n", "eth1"},  // CR then two LF
      {"x\n\r", "x"},
      {"\r\n\n", ""},  // only line breaks: an empty item
      {"a\nb\n", "a\nb"},  // a break inside stays
      {"TCP 客户端", "TCP 客户端"},
      {nullptr, ""},
  };
  GtkWidget* combo = gtk_combo_box_text_new();
  ui::PlaceControl(surface_, combo, 0, 0, -1, -1);
  // Line breaks are taken off the end until another character is met: "x\n\r" loses both, while
  // "a\nb\n" loses only the last one.
  for (const Case& c : cases) ui::ComboAddString(combo, c.text);
  const std::vector<std::string> items = ComboItems(combo);
  // Every call adds one item, even for a null text or one made only of line breaks. The loop below
  // relies on that to pair items and cases by index.
  ASSERT_EQ(items.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(items[i], cases[i].item) << "item " << i;
  }
}

TEST_F(ValueHelperTest, ComboSelectionAndOtherKindsOfHandle) {
  GtkWidget* combo = gtk_combo_box_text_new();
  GtkWidget* entry = ui::CreateEntry(false);
  GtkWidget* plain_combo = gtk_combo_box_new();  // a combo box, but not a text one
  for (GtkWidget* w : {combo, entry, plain_combo}) ui::PlaceControl(surface_, w, 0, 0, -1, -1);

  // Nothing is selected in a new combo box, and that reads as -1.
  EXPECT_EQ(ui::ComboGetCurSel(combo), -1);
  for (const char* item : {"TCP 服务器", "TCP 客户端", "HTTP 服务器", "HTTP 客户端"}) {
    ui::ComboAddString(combo, item);
  }
  ui::ComboSetCurSel(combo, 1);
  EXPECT_EQ(ui::ComboGetCurSel(combo), 1);
  ui::ComboSetCurSel(combo, 3);
  EXPECT_EQ(ui::ComboGetCurSel(combo), 3);
  // -1 is a valid argument here and clears the selection.
  ui::ComboSetCurSel(combo, -1);
  EXPECT_EQ(ui::ComboGetCurSel(combo), -1);
  ui::ComboSetCurSel(combo, 200);  // no such item: nothing active
  EXPECT_EQ(ui::ComboGetCurSel(combo), -1);

  ui::ComboAddString(entry, "x");
  ui::ComboAddString(plain_combo, "x");
  ui::ComboAddString(nullptr, "x");
  // Still the four items from above: the three calls with other handles added nothing.
  EXPECT_EQ(gtk_tree_model_iter_n_children(gtk_combo_box_get_model(GTK_COMBO_BOX(combo)), nullptr),
            4);
  // A plain combo box starts without a model, and the helper must not give it one.
  EXPECT_EQ(gtk_combo_box_get_model(GTK_COMBO_BOX(plain_combo)), nullptr);

  ui::ComboSetCurSel(entry, 0);
  ui::ComboSetCurSel(nullptr, 0);
  // A handle that is no combo box reads the same as a combo box without a selection.
  EXPECT_EQ(ui::ComboGetCurSel(entry), -1);
  EXPECT_EQ(ui::ComboGetCurSel(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------
// IP-address control.

std::vector<std::string> OctetTexts(const ui::CIpAddressCtrl& ctrl) {
  // Reads the entries directly, so what SetAddress wrote can be checked apart from the parsing in
  // GetAddress.
  std::vector<std::string> texts;
  for (GtkWidget* octet : ctrl.m_octet) texts.emplace_back(gtk_entry_get_text(GTK_ENTRY(octet)));
  return texts;
}

// GetAddress as dotted text; outputs start at 9 so that an unwritten one shows.
std::string Address(const ui::CIpAddressCtrl& ctrl) {
  unsigned char o[4] = {9, 9, 9, 9};
  ctrl.GetAddress(&o[0], &o[1], &o[2], &o[3]);
  return std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) + "." +
         std::to_string(o[3]);
}

class IpAddressTest : public SurfaceTest {};

TEST_F(IpAddressTest, SetAddressCreatesTheControlAndClampsEachOctet) {
  ui::CIpAddressCtrl ip;
  // No Create call comes first: SetAddress builds the widgets itself. 300 is cut to 255 and -5
  // raised to 0 before they are written.
  ip.SetAddress(300, -5, 1, 10);
  ASSERT_NE(ip.m_box, nullptr);
  ui::PlaceControl(surface_, ip.m_box, 492, 58, 156, 26);
  EXPECT_EQ(OctetTexts(ip), (std::vector<std::string>{"255", "0", "1", "10"}));

  EXPECT_EQ(Address(ip), "255.0.1.10");

  GtkWidget* box = ip.m_box;
  // Neither a second Create nor another SetAddress may build new widgets, because the box is
  // already placed and the surface would keep showing the old one.
  ip.Create();
  ip.SetAddress(192, 168, 1, 5);
  EXPECT_EQ(ip.m_box, box);  // built once
  EXPECT_EQ(OctetTexts(ip), (std::vector<std::string>{"192", "168", "1", "5"}));
}

// As with strtol, leading blanks and a sign are accepted, reading stops at the first character
// that is no digit, and text without a number gives 0. So "12a" is 12, "1 2" is 1 and "abc" is 0;
// after that -3 is raised to 0 and 999 cut to 255.
TEST_F(IpAddressTest, GetAddressParsesLikeStrtolAndClamps) {
  struct Case {
    std::vector<const char*> octets;
    const char* address;
  };
  const std::vector<Case> cases = {
      {{"12a", "", "-3", "999"}, "12.0.0.255"},
      {{" 7", "+8", "abc", "255"}, "7.8.0.255"},
      {{"0", "256", "1 2", "-0"}, "0.255.1.0"},
  };
  ui::CIpAddressCtrl ip;
  ip.Create();
  ui::PlaceControl(surface_, ip.m_box, 0, 0, 156, 26);
  for (const Case& c : cases) {
    // No text is longer than three characters, the limit of the entries, so each one arrives
    // whole.
    for (int i = 0; i < 4; ++i) gtk_entry_set_text(GTK_ENTRY(ip.m_octet[i]), c.octets[i]);
    EXPECT_EQ(Address(ip), c.address);
  }
}

TEST_F(IpAddressTest, NeverCreatedControlReadsAsZeros) {
  ui::CIpAddressCtrl ip;
  // The outputs started at 9, so the zeros were really written. Reading must not create the
  // control, unlike SetAddress.
  EXPECT_EQ(Address(ip), "0.0.0.0");
  EXPECT_EQ(ip.m_box, nullptr);
  ip.GetAddress(nullptr, nullptr, nullptr, nullptr);  // null outputs are skipped
}

TEST_F(IpAddressTest, ReadsAsFourEntriesSeparatedByThreeDots) {
  ui::CIpAddressCtrl ip;
  ip.SetAddress(192, 168, 1, 10);
  ui::PlaceControl(surface_, ip.m_box, 492, 58, 156, 26);
  // The last octet is waited for too, so that the inside of the box is laid out before its parts
  // are measured.
  ShowAndWait({ip.m_box, ip.m_octet[3]});
  EXPECT_EQ(Measured(ip.m_box), (Rect{492, 58, 156, 26}));

  GList* children = gtk_container_get_children(GTK_CONTAINER(ip.m_box));
  // Four entries and three dots between them.
  ASSERT_EQ(g_list_length(children), 7u);
  int previous_right = 492;
  int index = 0;
  for (GList* l = children; l != nullptr; l = l->next, ++index) {
    GtkWidget* child = GTK_WIDGET(l->data);
    // Even positions are entries: 0, 2, 4 and 6 match octets 0 to 3. Odd positions are the dots.
    if (index % 2 == 0) {
      ASSERT_TRUE(GTK_IS_ENTRY(child));
      EXPECT_EQ(child, ip.m_octet[index / 2]);
      // Three characters are enough for the highest octet, 255.
      EXPECT_EQ(gtk_entry_get_max_length(GTK_ENTRY(child)), 3);
    } else {
      ASSERT_TRUE(GTK_IS_LABEL(child));
      EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(child)), ".");
    }
    const Rect r = Measured(child);
    // Starts at the left edge of the box, so the first entry is checked against that edge and each
    // later part against the one before it.
    EXPECT_GE(r.x, previous_right);  // left to right, no overlap
    previous_right = r.x + r.width;
  }
  g_list_free(children);
  // The right edge of the box is at 648; the four entries and the dots have to fit within its 156
  // pixels.
  EXPECT_LE(previous_right, 492 + 156);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// A whole dialog surface with every kind of control, laid out as the configuration window does.

class SurfaceLayoutTest : public SurfaceTest {};

// Places everything first and measures once after a single layout pass, so the controls are
// checked together on one surface, as in a real window.
TEST_F(SurfaceLayoutTest, EveryKindOfControlLandsOnItsRectangle) {
  struct Placed {
    const char* what;
    GtkWidget* widget;
    Rect expected;  // width/height -1: the widget's own minimum size
  };
  std::vector<Placed> placed;
  // Records each control with the rectangle it was asked for, so that the loop at the end can name
  // the one that is off.
  auto place = [&](const char* what, GtkWidget* widget, Rect r) {
    ui::PlaceControl(surface_, widget, r.x, r.y, r.width, r.height);
    placed.push_back({what, widget, r});
  };

  GtkWidget* title = nullptr;
  GtkWidget* frame = ui::AddGroupBox(surface_, 405, 10, 264, 288, "基本配置", &title);
  // AddGroupBox places the frame itself, so it is only recorded here. The same goes for the button
  // below.
  placed.push_back({"group box", frame, {405, 10, 264, 288}});

  place("label", ui::CreateLabel("搜索网卡："), {10, 402, -1, -1});
  place("text combo box", gtk_combo_box_text_new(), {82, 402, 300, 28});
  place("password entry", ui::CreatePasswordEntry(), {286, 471, 118, 24});
  place("read-only entry", ui::CreateEntry(true), {492, 469, 156, 24});
  place("entry", ui::CreateEntry(false), {492, 30, 156, 24});
  place("entry, width only", ui::CreateEntry(false), {492, 88, 96, -1});

  ui::CIpAddressCtrl ip;
  // The box does not exist before Create, and place needs it.
  ip.Create();
  place("IP-address control", ip.m_box, {492, 58, 156, 26});

  ui::CListView list;
  list.Create();
  list.InsertColumn(0, "别名", 0, 160, -1);
  // The scrolled container is what goes on the surface, not the list inside it.
  place("list view", list.m_scrolled, {10, 10, 390, 376});

  GtkWidget* button = nullptr;
  ui::AddButton(surface_, "", 281, 178, 42, [] {}, &button);
  // In pixels: 281, 178 and 42 layout units become 421, 267 and 63.
  placed.push_back({"button", button, {421, 267, 63, 26}});

  std::vector<GtkWidget*> widgets;
  for (const Placed& p : placed) widgets.push_back(p.widget);
  // The title is waited for with the others but checked on its own, as its size depends on the
  // font.
  widgets.push_back(title);
  ShowAndWait(widgets);

  for (const Placed& p : placed) {
    const Rect natural = MinimumRect(p.widget, p.expected.x, p.expected.y);
    // A direction given as -1 takes the control's own minimum, so {492, 88, 96, -1} is 96 wide and
    // as high as the entry needs.
    const Rect expected{p.expected.x, p.expected.y,
                        p.expected.width > 0 ? p.expected.width : natural.width,
                        p.expected.height > 0 ? p.expected.height : natural.height};
    EXPECT_EQ(Measured(p.widget), expected) << p.what;
  }
  EXPECT_EQ(Measured(title).x, 415);
  EXPECT_EQ(Measured(title).y, 2);
}
