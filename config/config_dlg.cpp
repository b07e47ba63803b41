/*
 * Shows an empty 683 by 501 dialog without any controls.
 */
#include "config/config_dlg.h"

ConfigDlg::ConfigDlg() : ui::CDialog("torvexa_id_reader", 683, 501) {}

int ConfigDlg::OnInitDialog() { return 1; }
