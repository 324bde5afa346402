// What the files of vantorel_protocol.utils.auto_annotation_task.concept_filter
// share: the module's names and types, the readers that turn its messages
// into the pure types of src/native/, and the definitions of its classes.
//
// The module is split by concern: module.cpp holds the module body and its
// free functions, filter.cpp the settings and the filter over model output,
// refresher.cpp the refresher thread and the activation wait.
#pragma once

#include "native/concept_filter.hpp"
#include "native/time_of_day.hpp"
#include "vantorel_protocol/py/kit.hpp"

#include <cstdint>

namespace vantorel::utils::auto_annotation_task {

inline constexpr const char *kConceptFilterModule =
    "vantorel_protocol.utils.auto_annotation_task.concept_filter";

// Attribute and key names of the filter's hot path, interned once.
struct ConceptFilterNames {
    py::str id;
    py::str value;
    py::str metadata;
    py::str fields;
    py::str number_value;
    py::str region_info;
    py::str bounding_box;
    py::str has_field;
    py::str list_fields;
    py::str clear_field;
    py::str name;
    py::str data;
    py::str concepts;
    py::str regions;
    py::str extend;
    py::str left_col;
    py::str top_row;
    py::str right_col;
    py::str bottom_row;
    py::str intersects;
    py::str prediction_score;
    py::str lower;
    py::str upper;
    py::str is_lower_inclusive;
    py::str is_upper_inclusive;
    py::str start;
    py::str end;
    py::str is_start_inclusive;
    py::str is_end_inclusive;
    py::str hours;
    py::str minutes;
    py::str seconds;
    py::str nanos;
    py::str auto_annotation_config;
    py::str time_of_day_range;
    py::str task_concept;
};

// Process-wide: made by the first run of the module body and never freed, so
// nothing of it is released after the interpreter has gone.
struct ConceptFilterState {
    ConceptFilterNames names;
    py::object time_of_day_type;  // time_pb2.TimeOfDay
    py::object timedelta_type;
    std::uint64_t tag = 0;  // AnnotationDataType values
    std::uint64_t bounding_box = 0;
    std::int64_t annotation_success = 0;  // StatusCode value
};

const ConceptFilterState &concept_filter_state();

// ---- readers and makers at the boundary (module.cpp)

double as_double(py::handle number);
native::concept_filter::ThresholdRange read_threshold(py::handle threshold);
native::time_of_day::TimeOfDay read_time_of_day(py::handle tod);
native::time_of_day::Range read_time_of_day_range(py::handle range);
py::object make_time_of_day(const native::time_of_day::TimeOfDay &tod);
// A timedelta of `seconds`, rounded to the nearest microsecond.
py::object timedelta_from_seconds(double seconds);
// The module's own `_now_tod`, looked up at each call so that a test can
// replace the clock.
py::object now_tod();
// The corners of a BoundingBox message.
struct BoxCorners {
    double left_col;
    double top_row;
    double right_col;
    double bottom_row;
};
BoxCorners read_box(py::handle bounding_box);

// ---- class definitions

void define_filter_classes(py::module_ &m);  // filter.cpp
void define_refresher(py::module_ &m);       // refresher.cpp

}  // namespace vantorel::utils::auto_annotation_task
