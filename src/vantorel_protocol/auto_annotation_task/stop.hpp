// What the runner uses to stop its auto-annotation tasks together.
#pragma once

#include "vantorel_protocol/py/kit.hpp"

#include <chrono>

namespace vantorel::auto_annotation_task {

// When a waiting stop gives up the uploads still queued or in flight.
using DrainDeadline = std::chrono::steady_clock::time_point;

// The deadline of a stop that begins now: _STOP_UPLOAD_DRAIN_TIMEOUT ahead.
DrainDeadline stop_drain_deadline();

// `task.stop(wait=True)`, with the task's uploads drained until `deadline`
// at the latest (or an earlier deadline of its own): the stops of several
// tasks given one deadline share one drain time. An object in the task table
// that is not an AutoAnnotationTask is only asked to stop.
void stop_waiting_until(py::handle task, DrainDeadline deadline);

}  // namespace vantorel::auto_annotation_task
