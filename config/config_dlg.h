// Placeholder for the configuration form until the form lands: an empty window of the right size.
#pragma once

#include "ui/dialog.h"

class ConfigDlg : public ui::CDialog {
 public:
  ConfigDlg();
  int OnInitDialog() override;
};
