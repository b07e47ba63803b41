// SPDX-License-Identifier: GPL-3.0-or-later
#include "window/runner_source.h"

#include <glib-unix.h>

#include <utility>

RunnerSource::RunnerSource(FleetRunner& runner, Hooks hooks) : runner_(runner), hooks_(std::move(hooks)) {}

RunnerSource::~RunnerSource() { Detach(); }

void RunnerSource::Attach() {
  Detach();
  watch_ = g_unix_fd_add(runner_.wake_fd(), G_IO_IN, &RunnerSource::OnReadable, this);
}

void RunnerSource::Detach() {
  for (guint* source : {&watch_, &timer_}) {
    if (*source != 0) {
      g_source_remove(*source);
      *source = 0;
    }
  }
}

gboolean RunnerSource::OnReadable(gint, GIOCondition, gpointer data) {
  static_cast<RunnerSource*>(data)->Turn();
  return G_SOURCE_CONTINUE;
}

gboolean RunnerSource::OnTimer(gpointer data) {
  auto* self = static_cast<RunnerSource*>(data);
  self->timer_ = 0;
  self->Turn();
  return G_SOURCE_REMOVE;
}

void RunnerSource::Turn() {
  const bool running = runner_.Running();
  const bool under_way = runner_.Poll(hooks_.event);
  if (running && !under_way && hooks_.run_ended) hooks_.run_ended();
  if (hooks_.turn_ended) hooks_.turn_ended();
  Arm();
}

void RunnerSource::Arm() {
  if (timer_ != 0) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  if (watch_ == 0 || !runner_.Running()) return;
  const int ms = runner_.NextPollMs();
  if (ms >= 0) timer_ = g_timeout_add(static_cast<guint>(ms), &RunnerSource::OnTimer, this);
}
