// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's events on the GUI thread: its descriptor watched from the main loop, everything
// waiting dispatched in one pass, each event to its handler, and what a command came to in the result
// field.
#include "window/net_config_dlg.h"

// From the main loop.
gboolean NET_CONFIG_DLG::OnEngineReadable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<NET_CONFIG_DLG*>(data);
  if (self->m_closing) {
    // Nothing is shown once the run has ended; the descriptor would stay readable, so the watch goes.
    self->engine_watch_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->DispatchEngineEvents();
  return G_SOURCE_CONTINUE;
}

// In arrival order. How the rows are drawn is worked out once for a pass, however many answers it
// took in: it looks at every device the engine holds.
void NET_CONFIG_DLG::DispatchEngineEvents() {
  engine.Dispatch([this](EngineEvent& event) { OnEngineEvent(event); });
  if (rows_to_draw_) {
    rows_to_draw_ = false;
    UpdateDeviceRows();
  }
}

void NET_CONFIG_DLG::OnEngineEvent(EngineEvent& event) {
  switch (event.kind) {
    case EngineEventKind::DEVICE_CHANGED:
      ShowDevice(event);
      break;
    case EngineEventKind::COMMAND_DONE:
      if (event.outcome == CommandOutcome::CONFIG_RECEIVED) KeepConfigRead(event);
      CompleteChange(event);
      // The block goes to the form first, then the outcome to the result field.
      if (event.outcome == CommandOutcome::CONFIG_RECEIVED) OnConfigReply(event);
      OnCommandOutcome(event.outcome);
      break;
    case EngineEventKind::TRANSFER_REPLY:
      OnCommandOutcome(event.outcome);
      break;
    case EngineEventKind::TRANSFER_PROGRESS:
      OnWriteProgress(event);
      break;
    case EngineEventKind::TRANSFER_FINISHED:
    case EngineEventKind::TRANSFER_FAILED:
      CompleteChange(event);
      OnWriteProgress(event);
      break;
  }
}

void NET_CONFIG_DLG::OnCommandOutcome(CommandOutcome outcome) {
  switch (outcome) {
    case CommandOutcome::ACCEPTED:
    case CommandOutcome::CONFIG_RECEIVED:
      ui::SetWindowText(result_entry, "操作成功");
      break;
    case CommandOutcome::PASSWORD_CHANGED:
      ui::SetWindowText(result_entry, "密码修改成功!");
      break;
    case CommandOutcome::REFUSED:
      ui::SetWindowText(result_entry, "操作失败，可能密码错误");
      break;
    case CommandOutcome::BAD_REPLY:
      ui::SetWindowText(result_entry, "接收数据失败!");
      break;
    case CommandOutcome::NO_REPLY:
    case CommandOutcome::NOT_SENT:
      // The window's commands wait as long as it takes; nothing to show.
      break;
  }
}

void NET_CONFIG_DLG::OnWriteProgress(const EngineEvent& event) {
  if (event.kind == EngineEventKind::TRANSFER_FAILED) {
    ui::SetWindowText(result_entry, "写入失败");
    return;
  }
  ui::SetWindowText(result_entry, ProgressText(BlockProgress{event.done, event.total}).c_str());
}
