// The settings of a task's concepts and the filter that prunes model output
// to what they admit.
//
// Settings are read from their messages once, when they are built, and never
// change afterwards, so the per-concept tests of the frame path (data type,
// score range, polygon) run on plain C++ values. A polygon is prepared once
// per setting; for a valid polygon most boxes are settled by exact tests in
// C++ (envelopes apart, a vertex in the box, a box corner certainly inside),
// and only the rest are built as shapely boxes. The set of settings that are
// active now is a dict published by reference under a lock: a refresh
// builds a new one and swaps it in, and a filter call works on the one it
// read at its start.
#include "vantorel_protocol/utils/auto_annotation_task/concept_filter/concept_filter.hpp"

#include "native/time_of_day_text.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/lock.hpp"
#include "vantorel_protocol/py/names.hpp"
#include "vantorel_protocol/py/imports.hpp"

#include <memory>
#include <string>
#include <vector>

namespace vantorel::utils::auto_annotation_task {

namespace {

namespace cf = native::concept_filter;
namespace tod = native::time_of_day;

// ------------------------------------------------------ ConceptFilterConfig

struct ConceptFilterConfig {
    py::object task_concept;  // held, not copied
    py::object polygon;       // shapely Polygon, or None
    // Read from the message once: the settings never change afterwards.
    std::uint64_t data_types = 0;
    cf::ThresholdRange threshold;
    py::object value;     // the task concept's value, which a passing concept receives
    py::object prepared;  // the polygon prepared for repeated tests, or None
    py::object box;       // shapely.geometry.box, when there is a polygon
    // The polygon's vertices and envelope for the exact shortcuts, which are
    // taken only for a valid polygon: for any other, shapely decides alone.
    std::vector<cf::Point> ring;
    cf::Envelope polygon_envelope;
    bool shortcuts = false;
};

std::unique_ptr<ConceptFilterConfig> make_config(py::object task_concept) {
    auto config = std::make_unique<ConceptFilterConfig>();
    py::object settings = task_concept.attr("auto_annotation_config");
    config->task_concept = task_concept;
    py::object points = settings.attr("polygon").attr("points");
    if (py::len(points) > 0) {
        py::module_ geometry = py::module_::import("shapely.geometry");
        py::list vertices;
        for (py::handle point : points) {
            py::object col = point.attr("col");
            py::object row = point.attr("row");
            config->ring.push_back(cf::Point{as_double(col), as_double(row)});
            vertices.append(py::make_tuple(col, row));
        }
        config->polygon = geometry.attr("Polygon")(vertices);
        config->prepared = py::module_::import("shapely.prepared").attr("prep")(config->polygon);
        config->box = geometry.attr("box");
        config->shortcuts = py::truthy(config->polygon.attr("is_valid"));
        if (config->shortcuts) {
            py::tuple bounds = config->polygon.attr("bounds");
            config->polygon_envelope = cf::Envelope{as_double(bounds[0]), as_double(bounds[1]),
                                                    as_double(bounds[2]), as_double(bounds[3])};
        }
    } else {
        config->polygon = py::none();
        config->prepared = py::none();
    }
    config->data_types = settings.attr("annotation_data_types").cast<std::uint64_t>();
    config->threshold = read_threshold(settings.attr("threshold_range"));
    config->value = task_concept.attr("concept").attr("value");
    return config;
}

// `_is_region_in_polygon` with the setting's prepared polygon.
bool region_meets_polygon(const ConceptFilterConfig &config, py::handle region) {
    if (config.polygon.is_none()) return true;
    if (region.is_none()) return false;
    const auto &n = concept_filter_state().names;
    const BoxCorners box = read_box(region.attr(n.region_info).attr(n.bounding_box));
    if (config.shortcuts) {
        const auto envelope =
            cf::box_envelope(box.left_col, box.top_row, box.right_col, box.bottom_row);
        const auto meets =
            cf::polygon_meets_box(config.ring, config.polygon_envelope, true, envelope);
        if (meets != cf::Meets::kUnknown) return meets == cf::Meets::kYes;
    }
    py::object shape = config.box(box.left_col, box.top_row, box.right_col, box.bottom_row);
    return py::truthy(config.prepared.attr(n.intersects)(shape));
}

// Tests one concept against its active setting (null: none is active) and,
// when it passes, moves its score into its metadata and gives it the task's
// value. A concept that fails is left as it was.
bool filter_concept(const ConceptFilterConfig *config, py::handle concept, std::uint64_t data_type,
                    py::handle parent_region) {
    if (config == nullptr) return false;
    if ((data_type & config->data_types) == 0) return false;
    const auto &n = concept_filter_state().names;
    py::object score = concept.attr(n.value);
    if (!cf::in_range(as_double(score), config->threshold)) return false;
    if (!region_meets_polygon(*config, parent_region)) return false;
    // What Struct's item assignment does for a number, without its Python layer.
    concept.attr(n.metadata).attr(n.fields)[n.prediction_score].attr(n.number_value) = score;
    concept.attr(n.value) = config->value;
    return true;
}

const ConceptFilterConfig *config_or_null(py::handle config) {
    if (config.is_none()) return nullptr;
    return config.cast<const ConceptFilterConfig *>();
}

// ------------------------------------------------------------ ConceptFilter

struct ConceptFilter {
    py::object all_configs;          // dict: concept id -> ConceptFilterConfig, task order
    py::object active_configs_lock;  // threading.Lock, guarding the reference below only
    py::object active_configs;       // dict published by the last refresh, never edited
};

py::object active_snapshot(const ConceptFilter &self) {
    return py::with_lock(self.active_configs_lock, [&] { return self.active_configs; });
}

// The setting of `id` in `snapshot`, or None.
py::object lookup(py::handle snapshot, py::handle id) {
    if (PyDict_CheckExact(snapshot.ptr())) {
        PyObject *found = PyDict_GetItemWithError(snapshot.ptr(), id.ptr());
        if (found == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(found != nullptr ? found : Py_None);
    }
    return snapshot.attr("get")(id);
}

// Keeps the elements of a repeated field that pass `test`, in their order;
// the field is rewritten only when some failed. False when none passed (the
// field is then left for the caller to clear).
template <class Test>
bool keep_passing(py::handle container, Test test) {
    py::list passing;
    Py_ssize_t total = 0;
    for (py::handle element : container) {
        ++total;
        if (test(element)) passing.append(element);
    }
    if (passing.size() == 0) return false;
    if (static_cast<Py_ssize_t>(passing.size()) < total) {
        if (PyObject_DelItem(container.ptr(),
                             py::slice(py::none(), py::none(), py::none()).ptr()) != 0) {
            throw py::error_already_set();
        }
        container.attr(concept_filter_state().names.extend)(passing);
    }
    return true;
}

bool filter_data(const ConceptFilter &self, py::handle data, std::uint64_t data_type,
                 py::handle parent_region);

bool filter_region(const ConceptFilter &self, py::handle region) {
    const auto &n = concept_filter_state().names;
    if (!py::truthy(region.attr(n.region_info).attr(n.has_field)(n.bounding_box))) return false;
    return filter_data(self, region.attr(n.data), concept_filter_state().bounding_box, region);
}

bool filter_data(const ConceptFilter &self, py::handle data, std::uint64_t data_type,
                 py::handle parent_region) {
    const auto &n = concept_filter_state().names;
    py::object snapshot = active_snapshot(self);
    bool kept = false;
    // The set fields are listed once, before any of them changes.
    py::list fields = data.attr(n.list_fields)();
    for (py::handle field : fields) {
        py::object name = field[py::int_(0)].attr(n.name);
        py::object container = field[py::int_(1)];
        bool passed = false;
        if (py::compare(name, n.concepts, Py_EQ)) {
            passed = keep_passing(container, [&](py::handle concept) {
                py::object config = lookup(snapshot, concept.attr(n.id));
                return filter_concept(config_or_null(config), concept, data_type, parent_region);
            });
        } else if (py::compare(name, n.regions, Py_EQ)) {
            passed = keep_passing(container,
                                  [&](py::handle region) { return filter_region(self, region); });
        }
        if (passed) {
            kept = true;
        } else {
            data.attr(n.clear_field)(name);
        }
    }
    return kept;
}

void refresh(ConceptFilter &self) {
    const auto &n = concept_filter_state().names;
    const double now = tod::to_seconds(read_time_of_day(now_tod()));
    // Built outside the lock; the lock only publishes it.
    py::dict active;
    for (py::handle item : self.all_configs.attr("items")()) {
        py::object config = item[py::int_(1)];
        py::object range =
            config.attr(n.task_concept).attr(n.auto_annotation_config).attr(n.time_of_day_range);
        if (tod::is_active_at(read_time_of_day_range(range), now)) active[item[py::int_(0)]] = config;
    }
    py::with_lock(self.active_configs_lock, [&] { self.active_configs = std::move(active); });
}

// (time until the soonest window opens, the start of that window), or
// (None, None) without concepts. Reads the clock afresh.
py::tuple next_activation(const ConceptFilter &self) {
    const auto &n = concept_filter_state().names;
    const double now = tod::to_seconds(read_time_of_day(now_tod()));
    std::vector<tod::Range> ranges;
    std::vector<py::object> starts;
    for (py::handle config : self.all_configs.attr("values")()) {
        py::object range =
            config.attr(n.task_concept).attr(n.auto_annotation_config).attr(n.time_of_day_range);
        ranges.push_back(read_time_of_day_range(range));
        starts.push_back(range.attr(n.start));
    }
    const auto next = tod::next_activation(ranges, now);
    if (!next) return py::make_tuple(py::none(), py::none());
    // A copy: the caller must not be able to edit a task's settings through it.
    py::object start = concept_filter_state().time_of_day_type();
    start.attr("CopyFrom")(starts[next->index]);
    return py::make_tuple(timedelta_from_seconds(next->seconds), start);
}

// A window with a bound outside the day would give a negative time until it
// opens, and the activation wait would spin on it: it is refused up front.
void check_within_day(py::handle concept_id, py::handle range) {
    const auto &n = concept_filter_state().names;
    for (const py::str &bound : {n.start, n.end}) {
        const tod::TimeOfDay value = read_time_of_day(range.attr(bound));
        if (tod::is_within_day(tod::to_seconds(value))) continue;
        const py::str text = native::time_of_day_text(value.hours, value.minutes, value.seconds,
                                                      value.nanos);
        py::raise(PyExc_ValueError,
                  py::str("Invalid time_of_day_range for concept '{}': {} {} lies outside the day "
                          "(0:00 to 24:00).")
                      .format(concept_id, bound, text));
    }
}

std::unique_ptr<ConceptFilter> make_filter(py::iterable task_concepts) {
    const auto &state = concept_filter_state();
    const auto supported =
        py::module_attr(kConceptFilterModule, "SUPPORTED_ANNOTATION_DATA_TYPES").cast<std::uint64_t>();
    py::dict all;
    for (py::handle task_concept : task_concepts) {
        py::object settings = task_concept.attr("auto_annotation_config");
        const auto requested = settings.attr("annotation_data_types").cast<std::uint64_t>();
        if (const auto unsupported = cf::unsupported_bits(requested, supported)) {
            py::raise(PyExc_NotImplementedError,
                      "Unsupported annotation data types: " + std::to_string(unsupported));
        }
        const auto status = settings.attr("status_code").cast<std::int64_t>();
        if (status != state.annotation_success) {
            py::raise(PyExc_NotImplementedError, "Unsupported status code: " + std::to_string(status));
        }
        check_within_day(task_concept.attr("concept").attr("id"), settings.attr("time_of_day_range"));
        // A repeated id keeps its first position and takes the later settings.
        all[task_concept.attr("concept").attr("id")] =
            py::cast(make_config(py::reinterpret_borrow<py::object>(task_concept)));
    }
    auto self = std::make_unique<ConceptFilter>();
    self->all_configs = std::move(all);
    self->active_configs_lock = py::python_imports().threading_lock();
    self->active_configs = py::dict();
    refresh(*self);
    return self;
}

std::uint64_t as_data_type(py::handle data_type) { return data_type.cast<std::uint64_t>(); }

}  // namespace

void define_filter_classes(py::module_ &m) {
    py::class_once<ConceptFilterConfig>(m, "ConceptFilterConfig", [](auto &cls) {
        cls.doc() = R"(The settings of one task concept, built once from its TaskConcept.

ConceptFilterConfig(task_concept): task_concept is a TaskConcept
message, held (not copied) as task_concept. When its
auto_annotation_config.polygon has points, polygon is a shapely Polygon
of their (col, row) pairs (shapely is needed then, and its errors pass
through); otherwise polygon is None. The settings are read once and
never change.)";
        cls.def(py::init(&make_config), py::arg("task_concept"))
            .def_readonly("task_concept", &ConceptFilterConfig::task_concept,
                          "The TaskConcept message that the settings were read from.")
            .def_readonly("polygon", &ConceptFilterConfig::polygon,
                          "The shapely Polygon that a region must lie in, or None.");
    });
    const py::object tag = m.attr("resources_pb2").attr("TAG");
    py::class_once<ConceptFilter>(m, "ConceptFilter", [&](auto &cls) {
        using Self = ConceptFilter;
        cls.doc() = R"(Filters model output by the task's concepts.

Each concept's settings admit output by data type, score range, polygon
and UTC time-of-day window.

ConceptFilter(task_concepts): task_concepts is a sequence of
TaskConcept messages (the request's task.concepts); a repeated concept
id keeps its first place and takes the later settings. Raises
NotImplementedError for a concept whose data types go beyond TAG and
BOUNDING_BOX or whose status code is not ANNOTATION_SUCCESS, and
ValueError for a time_of_day_range bound outside the day. Construction
runs the first refresh_active_configs().

Only concepts inside their time-of-day window at the last refresh are
active. filter() may run while another thread refreshes: each call
works on the active set published when it began.)";
        cls.def(py::init(&make_filter), py::arg("task_concepts"))
            .def(
                "is_active", [](const Self &self) { return py::len(active_snapshot(self)) > 0; },
                R"(Return whether a concept was in its time-of-day window at the last refresh.

It does not read the clock: a window that has opened since counts only
after the next refresh_active_configs().)")
            .def(
                "is_empty", [](const Self &self) { return py::len(self.all_configs) == 0; },
                "Return True when the filter holds no concept, whatever the time of day.")
            .def(
                "filter",
                [](const Self &self, py::handle data, py::handle data_type, py::handle parent_region) {
                    return filter_data(self, data, as_data_type(data_type), parent_region);
                },
                py::arg("data"), py::arg("data_type") = tag, py::arg("parent_region") = py::none(),
                R"(Prune data in place to what the active concepts admit; True if any is left.

data is a Data message of model output. A concept passes when its id has
an active setting, data_type (an AnnotationDataType) shares a bit with
the setting's data types, its value (the model's score) lies in the
setting's threshold range and, for a setting with a polygon, the
bounding box of parent_region meets the polygon. A passing concept gets
its score in its metadata as "prediction_score" and the task concept's
value as its value; the others are removed. Regions with a bounding box
are filtered the same way, as BOUNDING_BOX with themselves as
parent_region, and kept only when something in them passed; every other
field of data is cleared. Call it with data alone for the output of a
whole frame. Errors of the message library or shapely pass through, with
data pruned so far.)")
            .def("refresh_active_configs", &refresh,
                 R"(Find the concepts inside their UTC time-of-day window now; returns None.

The set found is published for filter() and is_active(). A concept
without a window (unset, or 0:00 to 0:00) is always active. It may be
called from any thread; a filter() call in progress keeps the set it
began with.)")
            .def(
                "time_until_active",
                [](const Self &self) { return py::object(next_activation(self)[0]); },
                R"(Return how long until the soonest time-of-day window opens, as a timedelta.

Zero when a window holds now (read from the clock afresh, not from the
last refresh); None when the filter has no concept.)")
            .def(
                "next_active_time_of_day",
                [](const Self &self) { return py::object(next_activation(self)[1]); },
                R"(Return the start of the window that opens soonest, as a new TimeOfDay.

None when the filter has no concept. Of equally soon windows, the
concept listed first wins. When a window holds now, it is the start of
the first open one, which may lie in the past.)")
            .def("_next_activation", &next_activation)
            .def_static(
                "_filter_concept",
                [](py::handle config, py::handle concept, py::handle data_type,
                   py::handle parent_region) {
                    return filter_concept(config_or_null(config), concept, as_data_type(data_type),
                                          parent_region);
                },
                py::arg("filter_config"), py::arg("concept"), py::arg("data_type"),
                py::arg("parent_region"))
            .def("_filter_region", &filter_region, py::arg("region"))
            .def_readwrite("_all_configs", &Self::all_configs)
            .def_readwrite("_active_configs_lock", &Self::active_configs_lock)
            .def_readwrite("_active_configs", &Self::active_configs);
    });
}

}  // namespace vantorel::utils::auto_annotation_task
