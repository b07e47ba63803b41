// SPDX-License-Identifier: GPL-3.0-or-later
// Posted messages and numbered timers of ui::CDialog.
#include <algorithm>

#include "ui/dialog.h"

namespace ui {

// Any thread.
int CDialog::PostMessage(int32_t message, uint64_t wParam, uint64_t lParam) {
  if (m_closing) return 0;
  std::lock_guard<std::mutex> lock(m_mutex);
  // Checked again under the lock: DropPendingMessages holds it while it removes the idle sources, so
  // a post racing with the end of the run either is dropped there or is refused here.
  if (m_closing) return 0;
  m_messages.push_back(PostedMessage{message, wParam, lParam});
  g_idle_add(DispatchPostedMessage, this);
  return 1;
}

// One idle dispatch per posted message.
gboolean CDialog::DispatchPostedMessage(gpointer data) {
  CDialog* dialog = static_cast<CDialog*>(data);
  std::unique_lock<std::mutex> lock(dialog->m_mutex);
  if (dialog->m_closing || dialog->m_messages.empty()) return FALSE;
  PostedMessage posted = dialog->m_messages.front();
  dialog->m_messages.pop_front();
  lock.unlock();
  // Without the lock, so the handler may post again.
  dialog->WindowProc(posted.message, posted.wParam, posted.lParam);
  return FALSE;
}

void CDialog::DropPendingMessages() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_messages.clear();
  while (g_idle_remove_by_data(this)) {
  }
}

namespace {

void FreeTimerContext(gpointer context) { delete static_cast<TimerContext*>(context); }

}  // namespace

void CDialog::SetTimer(uint64_t id, uint32_t interval) {
  KillTimer(id);
  auto* context = new TimerContext{this, id};
  guint source_id =
      g_timeout_add_full(G_PRIORITY_DEFAULT, interval, DispatchTimer, context, FreeTimerContext);
  m_timers.push_back(TimerEntry{id, source_id});
}

void CDialog::KillTimer(uint64_t id) {
  auto it = std::find_if(m_timers.begin(), m_timers.end(),
                         [id](const TimerEntry& entry) { return entry.id == id; });
  if (it == m_timers.end()) return;
  g_source_remove(it->source_id);
  m_timers.erase(it);
}

void CDialog::KillAllTimers() {
  for (const TimerEntry& entry : m_timers) g_source_remove(entry.source_id);
  m_timers.clear();
}

// Timeout callback.
gboolean CDialog::DispatchTimer(gpointer data) {
  const TimerContext* context = static_cast<const TimerContext*>(data);
  if (!context->dialog) return FALSE;
  // The source goes away with KillAllTimers moments later.
  if (context->dialog->m_closing) return TRUE;
  context->dialog->OnTimer(context->id);
  return TRUE;
}

}  // namespace ui
