// vantorel_protocol.utils.auto_annotation_task.concept_filter: which of a
// model's concepts and regions an auto-annotation task keeps (data types,
// score ranges, polygons, UTC time-of-day windows), and the thread that keeps
// the time-of-day state current.
//
// The arithmetic lives in src/native/ (concept_filter, time_of_day); this file
// holds the module body, its free functions and the readers that turn the
// platform's messages into those pure types. shapely is imported only when a
// polygon is built or tested, so hosts without it run every task whose
// concepts carry no polygon.
#include "vantorel_protocol/utils/auto_annotation_task/concept_filter/concept_filter.hpp"

#include "vantorel_protocol/modules.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"

namespace vantorel::utils::auto_annotation_task {

namespace {

namespace tod = native::time_of_day;
namespace cf = native::concept_filter;

// Null until set_up_state runs, and concept_filter_state() dereferences it unchecked, so every
// reader below needs the module body to have run first.
ConceptFilterState *g_state = nullptr;

// Aggregate initialisation is positional: this list must keep the field order of
// ConceptFilterNames, or a field silently holds another name. HasField, ListFields and ClearField
// are the message methods behind has_field, list_fields and clear_field. Interning lets each
// attribute lookup reuse one string object.
ConceptFilterNames make_names() {
    return ConceptFilterNames{
        py::interned("id"),
        py::interned("value"),
        py::interned("metadata"),
        py::interned("fields"),
        py::interned("number_value"),
        py::interned("region_info"),
        py::interned("bounding_box"),
        py::interned("HasField"),
        py::interned("ListFields"),
        py::interned("ClearField"),
        py::interned("name"),
        py::interned("data"),
        py::interned("concepts"),
        py::interned("regions"),
        py::interned("extend"),
        py::interned("left_col"),
        py::interned("top_row"),
        py::interned("right_col"),
        py::interned("bottom_row"),
        py::interned("intersects"),
        py::interned("prediction_score"),
        py::interned("lower"),
        py::interned("upper"),
        py::interned("is_lower_inclusive"),
        py::interned("is_upper_inclusive"),
        py::interned("start"),
        py::interned("end"),
        py::interned("is_start_inclusive"),
        py::interned("is_end_inclusive"),
        py::interned("hours"),
        py::interned("minutes"),
        py::interned("seconds"),
        py::interned("nanos"),
        py::interned("auto_annotation_config"),
        py::interned("time_of_day_range"),
        py::interned("task_concept"),
    };
}

void set_up_state(py::module_ &m) {
    // A second run of the module body keeps the first state and the types it read then.
    if (g_state != nullptr) return;
    auto *state = new ConceptFilterState{make_names(), py::object(), py::object()};
    state->time_of_day_type = m.attr("time_pb2").attr("TimeOfDay");
    state->timedelta_type = m.attr("timedelta");
    py::object resources = m.attr("resources_pb2");
    // TAG and BOUNDING_BOX are bit values: a setting's data types are tested against them with a
    // bitwise AND.
    state->tag = resources.attr("TAG").cast<std::uint64_t>();
    state->bounding_box = resources.attr("BOUNDING_BOX").cast<std::uint64_t>();
    state->annotation_success =
        m.attr("status_code_pb2").attr("ANNOTATION_SUCCESS").cast<std::int64_t>();
    // Published only after every lookup and cast above has succeeded, so a throw leaves g_state
    // null and the next run of the body tries again.
    g_state = state;
}

bool flag(py::handle message, const py::str &name) { return py::truthy(message.attr(name)); }

// pybind11's cast raises when the field does not convert to a 64-bit integer.
std::int64_t as_int(py::handle message, const py::str &name) {
    return message.attr(name).cast<std::int64_t>();
}

// Imported at each call, so shapely is needed only once a polygon is tested; after the first
// import the module comes from Python's import cache.
py::object shapely_box() { return py::module_::import("shapely.geometry").attr("box"); }

// The plain test, with no prepared polygon and no exact C++ shortcuts: no polygon admits any
// region, a missing region fails against a polygon, and otherwise a shapely box built from the raw
// bounding box fields must intersect the polygon.
bool is_region_in_polygon(py::handle region, py::handle polygon) {
    if (polygon.is_none()) return true;
    if (region.is_none()) return false;
    const auto &n = concept_filter_state().names;
    py::object bb = region.attr(n.region_info).attr(n.bounding_box);
    py::object box = shapely_box()(bb.attr(n.left_col), bb.attr(n.top_row), bb.attr(n.right_col),
                                   bb.attr(n.bottom_row));
    return py::truthy(polygon.attr(n.intersects)(box));
}

// An unset range counts as active at any time.
bool is_range_active_at(py::handle range, py::handle at) {
    if (range.is_none()) return true;
    return tod::is_active_at(read_time_of_day_range(range), tod::to_seconds(read_time_of_day(at)));
}

py::object time_until_range_active(py::handle range, py::handle now) {
    // No range means already active, so the wait is zero.
    if (range.is_none()) return timedelta_from_seconds(0.0);
    return timedelta_from_seconds(
        tod::seconds_until_active(read_time_of_day_range(range), tod::to_seconds(read_time_of_day(now))));
}

// Module-level helpers named with a leading underscore, each reading its messages afresh at every
// call and handing plain values to the native arithmetic.
void define_functions(py::module_ &m) {
    m.def(
        "_in_range",
        [](py::handle value, py::handle threshold) {
            return cf::in_range(as_double(value), read_threshold(threshold));
        },
        py::arg("value"), py::arg("threshold"));
    m.def(
        "_is_above",
        [](py::handle value, py::handle threshold) {
            return cf::is_above(as_double(value), read_threshold(threshold));
        },
        py::arg("value"), py::arg("threshold"));
    m.def(
        "_is_below",
        [](py::handle value, py::handle threshold) {
            return cf::is_below(as_double(value), read_threshold(threshold));
        },
        py::arg("value"), py::arg("threshold"));
    m.def("_is_region_in_polygon", &is_region_in_polygon, py::arg("region"), py::arg("polygon"));
    m.def(
        "_time_of_day_to_seconds",
        [](py::handle time_of_day) { return tod::to_seconds(read_time_of_day(time_of_day)); },
        py::arg("tod"));
    m.def(
        "_time_of_day_from_seconds",
        [](py::handle seconds) { return make_time_of_day(tod::from_seconds(as_double(seconds))); },
        py::arg("seconds"));
    m.def("_is_time_of_day_range_active_at", &is_range_active_at, py::arg("time_of_day_range"),
          py::arg("at"));
    m.def("_time_until_time_of_day_range_active", &time_until_range_active,
          py::arg("time_of_day_range"), py::arg("now"));
    // now_tod() looks this name up on the module at each call, so replacing _now_tod changes the
    // clock that refresh and the activation queries read.
    m.def("_now_tod", [] { return make_time_of_day(tod::utc_now()); });
}

}  // namespace

const ConceptFilterState &concept_filter_state() { return *g_state; }

double as_double(py::handle number) {
    const double value = PyFloat_AsDouble(number.ptr());
    // PyFloat_AsDouble returns -1.0 on failure, which is also an ordinary value: only a pending
    // Python error tells them apart, so a score of -1.0 passes through unchanged.
    if (value == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return value;
}

cf::ThresholdRange read_threshold(py::handle threshold) {
    const auto &n = concept_filter_state().names;
    // Built positionally in the order lower, upper, is_lower_inclusive, is_upper_inclusive.
    return cf::ThresholdRange{as_double(threshold.attr(n.lower)), as_double(threshold.attr(n.upper)),
                              flag(threshold, n.is_lower_inclusive),
                              flag(threshold, n.is_upper_inclusive)};
}

tod::TimeOfDay read_time_of_day(py::handle time_of_day) {
    const auto &n = concept_filter_state().names;
    return tod::TimeOfDay{as_int(time_of_day, n.hours), as_int(time_of_day, n.minutes),
                          as_int(time_of_day, n.seconds), as_int(time_of_day, n.nanos)};
}

tod::Range read_time_of_day_range(py::handle range) {
    const auto &n = concept_filter_state().names;
    // Both bounds become seconds of the day here, once per read, so the native range test compares
    // plain numbers.
    return tod::Range{tod::to_seconds(read_time_of_day(range.attr(n.start))),
                      tod::to_seconds(read_time_of_day(range.attr(n.end))),
                      flag(range, n.is_start_inclusive), flag(range, n.is_end_inclusive)};
}

py::object make_time_of_day(const tod::TimeOfDay &value) {
    // Passed by keyword, so the order of TimeOfDay's fields does not matter here.
    return concept_filter_state().time_of_day_type(
        py::arg("hours") = value.hours, py::arg("minutes") = value.minutes,
        py::arg("seconds") = value.seconds, py::arg("nanos") = value.nanos);
}

py::object timedelta_from_seconds(double seconds) {
    // datetime.timedelta rounds float seconds to the nearest microsecond, e.g. 1.0000004 gives
    // exactly 1 second.
    return concept_filter_state().timedelta_type(py::arg("seconds") = seconds);
}

py::object now_tod() { return py::module_attr(kConceptFilterModule, "_now_tod")(); }

BoxCorners read_box(py::handle bounding_box) {
    const auto &n = concept_filter_state().names;
    return BoxCorners{as_double(bounding_box.attr(n.left_col)),
                      as_double(bounding_box.attr(n.top_row)),
                      as_double(bounding_box.attr(n.right_col)),
                      as_double(bounding_box.attr(n.bottom_row))};
}

}  // namespace vantorel::utils::auto_annotation_task

namespace vantorel::modules {

void exec_concept_filter(py::module_ &m) {
    namespace aat = utils::auto_annotation_task;
    // Order matters: these imports bind timedelta, resources_pb2, status_code_pb2 and time_pb2 on
    // the module before set_up_state reads them from it, and the state must exist before anything
    // that reads it runs.
    py::import_as(m, "threading", "threading");
    py::from_import(m, "datetime", {"timedelta"});
    py::from_import(m, "vantorel_grpc.grpc.api", {"resources_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.status", {"status_code_pb2"});
    py::from_import(m, "vantorel_grpc.grpc.api.utils", {"time_pb2"});
    aat::set_up_state(m);

    py::object resources = m.attr("resources_pb2");
    // A Python bitwise OR of the two enum values; make_filter reads this attribute at each
    // construction, so reassigning it changes which data types later filters accept.
    m.attr("SUPPORTED_ANNOTATION_DATA_TYPES") = resources.attr("TAG") | resources.attr("BOUNDING_BOX");
    aat::define_functions(m);
    // Takes resources_pb2.TAG from the module as the default data_type of filter().
    aat::define_filter_classes(m);
    aat::define_refresher(m);
}

}  // namespace vantorel::modules
