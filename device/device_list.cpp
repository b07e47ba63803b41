// The device table: search replies merged into `devices` and mirrored row by row in device_list.
// GUI thread only.
#include "device/net_config_dlg.h"

int NET_CONFIG_DLG::MergeSearchReply(NetPacket& reply) {
  const DeviceMerge merge = ::MergeSearchReply(devices, device_count, reply);
  if (merge.index < 0) return -1;

  const int row = merge.index;
  const DeviceRecord& record = devices[row];
  // Only cells whose text changed are written: an unchanged device answers every second.
  if (merge.added) device_list.InsertItem(row, "");
  if (merge.changed & CELL_MAC) device_list.SetItemText(row, 2, DeviceMacText(record).c_str());
  if (merge.changed & CELL_IP) device_list.SetItemText(row, 1, record.ip.c_str());
  if (merge.changed & CELL_ALIAS) device_list.SetItemText(row, 0, record.alias.c_str());
  if (merge.changed & CELL_VERSION) device_list.SetItemText(row, 3, DeviceVersionText(record).c_str());
  return row;
}

void NET_CONFIG_DLG::OnRefresh() {
  device_count = 0;
  device_list.DeleteAllItems();
}

void NET_CONFIG_DLG::OnInterfaceChanged() {
  const std::int32_t previous = current_interface.load();
  const int index = ui::ComboGetCurSel(interface_combo);
  if (index >= 0 && index < MAX_INTERFACES && interface_sockets[index] != -1) {
    current_interface.store(index);
  } else {
    // Re-enters through the combo's "changed" signal; the nested run settles on item 0 as well.
    ui::ComboSetCurSel(interface_combo, 0);
    current_interface.store(0);
  }
  if (current_interface.load() != previous) {
    device_count = 0;
    device_list.DeleteAllItems();
  }
}

int NET_CONFIG_DLG::GetSelectedDevice() {
  int position = device_list.GetFirstSelectedItemPosition();
  const int row = device_list.GetNextSelectedItem(position);
  return (row >= 0 && row < device_count) ? row : -1;
}
