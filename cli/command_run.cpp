// SPDX-License-Identifier: GPL-3.0-or-later
// The dispatcher: what a command needs before its work, provided in the order Command declares.
#include "cli/command_steps.h"

namespace {

// Takes a command through its preparation to its work and returns one exit status. A command that
// needs nothing only has its store opened first. Any other goes through check, store, password,
// search loop and device location in that order, and the first step that fails ends it.
int OpenStore(const Command& command, const CommandContext& context) {
  return context.store != nullptr ? context.store->Open(context, command.Store()) : EXIT_DONE;
}

int RunOnOneDevice(const Command& command, const CommandContext& context) {
  int status = command.Check(context);
  if (status == EXIT_DONE) status = OpenStore(command, context);
  if (status != EXIT_DONE) return status;
  DeviceStart start;
  if (!ObtainDevicePassword(context, &start.password)) return EXIT_USAGE;
  status = command.BeforeSearch(context, start);
  if (status != EXIT_DONE) return status;
  status = StartSearchLoop(context, start.loop);
  if (status != EXIT_DONE) return status;
  start.loop.SetPassword(start.password.text.text());
  // The predicate never asks to stop, so the search takes all of SearchMs before the one device is
  // located.
  if (command.SearchWholeTime()) start.loop.Search(context.global.SearchMs(), [] { return false; });
  status = LocateDevice(context, start.loop, command.DeviceText(), &start.index);
  if (status != EXIT_DONE) return status;
  return command.RunOnDevice(context, start);
}

}  // namespace

int RunCommand(const Command& command, const CommandContext& context) {
  int status = EXIT_DONE;
  if (command.needs() == CommandNeeds::NOTHING) {
    status = OpenStore(command, context);
    if (status == EXIT_DONE) status = command.Run(context);
  } else {
    status = RunOnOneDevice(command, context);
  }
  // Finish is called even after a failed step, and its result replaces the status.
  return context.store != nullptr ? context.store->Finish(context, status) : status;
}
