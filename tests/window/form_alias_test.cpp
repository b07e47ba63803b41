// The real configuration window and a device whose alias is not text in the device encoding: the table
// row and the form's alias entry hold valid UTF-8 and the toolkit logs no warning while showing them.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/hostile_peer.h"
#include "tests/window/form_fixture.h"
#include "tests/support/netns_guard.h"
#include "tests/support/test_network.h"

namespace form_test {
namespace {

using test_support::WaitFor;

std::string Cell(TestDlg& dlg, int row, int column) {
  GtkTreeIter iter;
  GtkTreeModel* model = GTK_TREE_MODEL(dlg.device_list.m_store);
  if (!gtk_tree_model_iter_nth_child(model, &iter, nullptr, row)) return "<none>";
  gchar* text = nullptr;
  gtk_tree_model_get(model, &iter, column, &text, -1);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

TEST(FormAliasTest, AliasThatIsNotTextIsShownAsValidTextInTableAndForm) {
  InitGui();
  struct Case {
    const char* name;
    const char* alias_hex;
  };
  const Case cases[] = {
      {"bytes no encoding has", "fffe80"},
      {"lead byte without its trail", "8120616263"},
      {"cut-off character at the end", "61626381"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::DeviceTestBed bed;
    ASSERT_TRUE(bed.Start({"--password", "secret", "--set", std::string("0:alias-hex=") + c.alias_hex}))
        << bed.error();
    ScratchDir scratch;
    ASSERT_TRUE(scratch.entered());
    faults::ToolkitLogTrap trap;
    TestDlg dlg;
    RunDialog(dlg, [&](TestDlg& d) {
      gtk_entry_set_text(GTK_ENTRY(d.password_entry), "secret");
      ASSERT_TRUE(WaitFor([&] { return d.engine.device_count() == 1; }, 10000));
      // Double click: select and activate the row, which reads the device into the form.
      GtkTreeView* tree = GTK_TREE_VIEW(d.device_list.m_tree);
      GtkTreePath* path = gtk_tree_path_new_from_indices(0, -1);
      gtk_tree_selection_select_path(gtk_tree_view_get_selection(tree), path);
      gtk_tree_view_row_activated(tree, path, gtk_tree_view_get_column(tree, 0));
      gtk_tree_path_free(path);
      ASSERT_TRUE(WaitFor([&] { return Text(d.result_entry) == "操作成功"; }, 10000)) << Text(d.result_entry);
      test_support::Drain(300);  // the table and the form draw their new texts
      const std::string cell = Cell(d, 0, 0);
      EXPECT_TRUE(g_utf8_validate(cell.c_str(), -1, nullptr)) << "table alias is not UTF-8";
      const std::string entry = Text(d.alias_entry);
      EXPECT_TRUE(g_utf8_validate(entry.c_str(), -1, nullptr)) << "form alias is not UTF-8";
      EXPECT_EQ(Address(d.device_ip_ctrl), "10.77.0.2") << "the rest of the block still reaches the form";
    });
    EXPECT_EQ(trap.Messages(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace form_test
