// SPDX-License-Identifier: GPL-3.0-or-later
#include "cli/command_table.h"

// Each made in its own file, command_NAME.cpp. A new command is one more file, a line here to
// declare it and its place in the table.
std::unique_ptr<Command> SearchCommand();
std::unique_ptr<Command> ShowCommand();
std::unique_ptr<Command> SetCommand();
std::unique_ptr<Command> PasswordCommand();
std::unique_ptr<Command> UriCommand();
std::unique_ptr<Command> RebootCommand();
std::unique_ptr<Command> EraseCommand();
std::unique_ptr<Command> WriteFilesCommand();
std::unique_ptr<Command> ApplyCommand();
std::unique_ptr<Command> WatchCommand();
std::unique_ptr<Command> InventoryCommand();
std::unique_ptr<Command> HistoryCommand();
std::unique_ptr<Command> BackupCommand();
std::unique_ptr<Command> RestoreCommand();
std::unique_ptr<Command> ReplaceCommand();
std::unique_ptr<Command> ReportCommand();

std::vector<std::unique_ptr<Command>> CommandTable() {
  std::vector<std::unique_ptr<Command>> table;
  for (auto make : {SearchCommand, ShowCommand, SetCommand, PasswordCommand, UriCommand, RebootCommand, EraseCommand,
                    WriteFilesCommand, ApplyCommand, WatchCommand, InventoryCommand, HistoryCommand, BackupCommand,
                    RestoreCommand, ReplaceCommand, ReportCommand}) {
    table.push_back(make());
  }
  return table;
}
