// AutoAnnotationTask: one frame in, what the task uploads out. A frame goes
// to the model through the runner's predict hook; a model output (or a
// notice's metadata) becomes annotations, one per region or one for the
// whole output, each tagged with the task's input, task and model version
// and the frame time in whole milliseconds.
//
// The messages are filled in place through their parents rather than built
// and then copied in: a frame's JPEG bytes and an output's regions are then
// copied once.
#include "native/annotation_values.hpp"
#include "vantorel_protocol/auto_annotation_task/internal.hpp"
#include "vantorel_protocol/py/datetime.hpp"
#include "vantorel_protocol/py/forked_child.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <memory>
#include <optional>

namespace vantorel::auto_annotation_task {

namespace {

using namespace pybind11::literals;

struct Names {
    py::str runner = py::interned("runner");
    py::str runner_item_predict = py::interned("runner_item_predict");
    py::str post_model_outputs_request = py::interned("post_model_outputs_request");
    py::str inputs = py::interned("inputs");
    py::str add = py::interned("add");
    py::str data = py::interned("data");
    py::str image = py::interned("image");
    py::str base64 = py::interned("base64");
    py::str regions = py::interned("regions");
    py::str region_info = py::interned("region_info");
    py::str bounding_box = py::interned("bounding_box");
    py::str has_field = py::interned("HasField");
    py::str clamp_bounding_box = py::interned("_clamp_bounding_box");
    py::str input_id = py::interned("input_id");
    py::str task_id = py::interned("task_id");
    py::str status = py::interned("status");
    py::str code = py::interned("code");
    py::str metadata = py::interned("metadata");
    py::str update = py::interned("update");
    py::str set_in_parent = py::interned("SetInParent");
    py::str frames = py::interned("frames");
    py::str frame_info = py::interned("frame_info");
    py::str time = py::interned("time");
    py::str copy_from = py::interned("CopyFrom");
    py::str worker = py::interned("worker");
    py::str model = py::interned("model");
    py::str model_version = py::interned("model_version");
    py::str id = py::interned("id");
    py::str model_version_id = py::interned("model_version_id");
    py::str logger = py::interned("logger");
    py::str warning = py::interned("warning");
    py::str coordinates[4] = {py::interned("top_row"), py::interned("left_col"),
                              py::interned("bottom_row"), py::interned("right_col")};
};

struct Context {
    Names names;
    py::object runner_item;  // resources_pb2.RunnerItem
    py::object annotation;   // resources_pb2.Annotation
    py::object annotation_success;
    py::object milliseconds_of;  // datetime.timedelta(milliseconds=1), for non-timedelta spans
};

// The frame time in whole milliseconds, rounded down; none for no frame.
std::optional<std::int64_t> frame_time_ms(const Context &ctx, py::handle frame_time) {
    if (frame_time.is_none()) return std::nullopt;
    PyObject *span = frame_time.ptr();
    if (PyDelta_Check(span)) {
        return native::frame_time_milliseconds(PyDateTime_DELTA_GET_DAYS(span),
                                               PyDateTime_DELTA_GET_SECONDS(span),
                                               PyDateTime_DELTA_GET_MICROSECONDS(span));
    }
    // Anything else that divides like a span.
    py::object ms = py::reinterpret_steal<py::object>(
        PyNumber_FloorDivide(span, ctx.milliseconds_of.ptr()));
    if (!ms) throw py::error_already_set();
    return ms.cast<std::int64_t>();
}

py::object predict_frame(const Context &ctx, py::object self, py::object image_data) {
    const Names &n = ctx.names;
    // Looked up at every call: a runner may replace its hook.
    py::object predict = self.attr(n.runner).attr(n.runner_item_predict);
    py::object item = ctx.runner_item();
    py::object input = item.attr(n.post_model_outputs_request).attr(n.inputs).attr(n.add)();
    input.attr(n.data).attr(n.image).attr(n.base64) = image_data;
    return py::call_hook([&] { return predict(item); });
}

// One annotation of the task; its frame (when the time is known) carries
// `region` alone, else a copy of `frame_data`, else nothing.
py::object make_annotation(const Context &ctx, py::handle self, std::optional<std::int64_t> ms,
                           py::handle frame_data, py::handle region, py::handle metadata) {
    const Names &n = ctx.names;
    py::object annotation = ctx.annotation();
    annotation.attr(n.input_id) = self.attr(n.input_id);
    annotation.attr(n.task_id) = self.attr(n.task_id);
    annotation.attr(n.status).attr(n.code) = ctx.annotation_success;
    py::object data = annotation.attr(n.data);
    data.attr(n.set_in_parent)();
    if (!metadata.is_none()) {
        py::object structure = data.attr(n.metadata);
        structure.attr(n.set_in_parent)();
        structure.attr(n.update)(metadata);
    }
    if (ms) {
        py::object frame = data.attr(n.frames).attr(n.add)();
        frame.attr(n.frame_info).attr(n.time) = py::int_(*ms);
        if (!region.is_none()) {
            frame.attr(n.data).attr(n.regions).attr(n.add)().attr(n.copy_from)(region);
        } else if (!frame_data.is_none()) {
            frame.attr(n.data).attr(n.copy_from)(frame_data);
        }
    }
    annotation.attr(n.worker).attr(n.model).attr(n.model_version).attr(n.id) =
        self.attr(n.model_version_id);
    return annotation;
}

py::list make_annotations(const Context &ctx, py::object self, py::object frame_time,
                          py::object frame_data, py::object metadata) {
    const Names &n = ctx.names;
    const auto ms = frame_time_ms(ctx, frame_time);
    py::list annotations;
    py::object regions = py::none();
    if (!frame_data.is_none()) regions = frame_data.attr(n.regions);
    if (!regions.is_none() && py::len(regions) > 0) {
        // Every box is clamped before any annotation copies its region.
        for (py::handle region : regions) {
            py::object info = region.attr(n.region_info);
            if (py::truthy(info.attr(n.has_field)(n.bounding_box))) {
                self.attr(n.clamp_bounding_box)(frame_time, info.attr(n.bounding_box));
            }
        }
        for (py::handle region : regions) {
            annotations.append(make_annotation(ctx, self, ms, py::none(), region, metadata));
        }
        return annotations;
    }
    annotations.append(make_annotation(ctx, self, ms, frame_data, py::none(), metadata));
    return annotations;
}

void clamp_bounding_box(const Context &ctx, py::object self, py::object frame_time,
                        py::object bbox) {
    const Names &n = ctx.names;
    native::BoxCoordinates box;
    for (std::size_t i = 0; i < box.size(); ++i) {
        box[i] = bbox.attr(n.coordinates[i]).cast<double>();
    }
    const auto clamped = native::clamp_box(box);
    for (std::size_t i = 0; i < box.size(); ++i) {
        bbox.attr(n.coordinates[i]) = py::float_(clamped.coordinates[i]);
    }
    if (!clamped.moved.empty()) {
        self.attr(n.logger).attr(n.warning)(py::str("clamping bounding box " + clamped.moved),
                                            "frame_time"_a = frame_time);
    }
}

}  // namespace

void define_annotation_methods(py::PyClass &cls) {
    py::import_datetime_api();
    auto ctx = std::make_shared<Context>();
    py::module_ resources = py::module_::import("vantorel_grpc.grpc.api.resources_pb2");
    py::module_ status_codes =
        py::module_::import("vantorel_grpc.grpc.api.status.status_code_pb2");
    ctx->runner_item = resources.attr("RunnerItem");
    ctx->annotation = resources.attr("Annotation");
    ctx->annotation_success = status_codes.attr("ANNOTATION_SUCCESS");
    ctx->milliseconds_of = py::python_imports().datetime_timedelta("milliseconds"_a = 1);

    cls.def(
           "_predict_frame",
           [ctx](py::object self, py::object image_data) {
               return predict_frame(*ctx, std::move(self), std::move(image_data));
           },
           py::arg("image_data"))
        .def(
            "_make_annotations",
            [ctx](py::object self, py::object frame_time, py::object frame_data,
                  py::object metadata) {
                return make_annotations(*ctx, std::move(self), std::move(frame_time),
                                        std::move(frame_data), std::move(metadata));
            },
            py::arg("frame_time"), py::arg("frame_data") = py::none(),
            py::arg("metadata") = py::none())
        .def(
            "_clamp_bounding_box",
            [ctx](py::object self, py::object frame_time, py::object bbox) {
                clamp_bounding_box(*ctx, std::move(self), std::move(frame_time), std::move(bbox));
            },
            py::arg("frame_time"), py::arg("bbox"));
}

}  // namespace vantorel::auto_annotation_task
