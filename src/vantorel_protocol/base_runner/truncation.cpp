// Cutting a unary output down to the response size limit before it is
// posted, so that the caller gets a partial answer instead of an error.
#include "native/truncation.hpp"
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/base_runner/runner_view.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/names.hpp"

#include <string>
#include <string_view>

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

using native::TruncationBudget;

bool has_field(py::handle message, py::handle name) {
    return py::truthy(message.attr("HasField"_id)(name));
}

// The UTF-8 form of a str, borrowed from the str itself (no copy for ASCII
// text); valid while `text` lives.
std::string_view utf8_view(const py::str &text) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// Applies the budget's text cut to the string field `field` of `message`,
// leaving an empty or short value alone.
void cut_string_field(py::handle message, const char *field, TruncationBudget &budget) {
    py::str value = message.attr(field);
    std::string_view text = utf8_view(value);
    if (text.empty()) return;
    if (auto cut = budget.cut_text(text)) {
        message.attr(field) = py::str(cut->data(), cut->size());
    }
}

// Removes the image, audio and video payloads of `data` (their other fields,
// a URL for instance, stay). Returns whether anything was removed.
bool clear_binary_data(py::handle data, TruncationBudget &budget, py::handle logger) {
    static constexpr struct {
        const char *field;
        const char *notice;
    } kinds[] = {{"image", "Cleared image.base64 due to size limit"},
                 {"audio", "Cleared audio.base64 due to size limit"},
                 {"video", "Cleared video.base64 due to size limit"}};
    bool removed = false;
    for (const auto &kind : kinds) {
        if (!has_field(data, py::literal_name(kind.field))) continue;
        py::object media = data.attr(kind.field);
        std::size_t length = py::len(media.attr("base64"_id));
        if (length == 0) continue;
        media.attr("ClearField"_id)("base64");
        budget.remove(length);
        removed = true;
        logger.attr("warning"_id)(kind.notice);
    }
    return removed;
}

void truncate_output(py::handle output, TruncationBudget &budget, py::handle logger,
                     py::handle codes) {
    py::object data = output.attr("data"_id);
    if (has_field(data, "text"_id)) cut_string_field(data.attr("text"_id), "raw", budget);
    for (py::handle part : data.attr("parts"_id)) {
        if (!budget.over_target()) break;
        cut_string_field(part.attr("data"_id), "string_value", budget);
    }
    // Binary payloads go whenever the output was reached, even when the text
    // cuts above already brought the estimate under the target.
    if (clear_binary_data(data, budget, logger)) {
        py::object status = output.attr("status"_id);
        status.attr("code"_id) = codes.attr("FAILURE"_id);
        status.attr("description"_id) = "Binary data cleared due to size limit";
        status.attr("details"_id) =
            "Image/audio/video data was removed because response exceeded size limit";
    }
}

// What the truncation did with an output.
enum class Outcome { kNotMeasured, kWithinLimit, kTruncated };

// `measured` gets the size measured before any cut.
Outcome truncate_in_place(py::handle self, py::handle result, std::int64_t &measured) {
    if (!has_field(result, "multi_output_response"_id)) return Outcome::kNotMeasured;
    py::module_ m = module();
    // Read at each call, so the limit can be changed on the module.
    auto max_size = m.attr("MAX_RUNNER_RESPONSE_SIZE"_id).cast<std::int64_t>();
    auto result_size = result.attr("ByteSize"_id)().cast<std::int64_t>();
    measured = result_size;
    if (result_size <= max_size) return Outcome::kWithinLimit;

    py::object logger = RunnerView(self).logger();
    logger.attr("warning"_id)(
        "Runner response size (%d bytes) exceeds maximum allowed size (%d bytes). Truncating "
        "data to fit.",
        result_size, max_size);
    py::object codes = m.attr("status_code_pb2"_id);
    TruncationBudget budget(result_size, max_size);
    py::object response = result.attr("multi_output_response"_id);
    for (py::handle output : response.attr("outputs"_id)) {
        if (!budget.over_target()) break;
        truncate_output(output, budget, logger, codes);
    }

    const std::string original = std::to_string(result_size);
    const std::string approx = std::to_string(budget.current());
    py::object status = response.attr("status"_id);
    // A response the model marked as failed stays failed: only a successful
    // (or unset) one is reported as a truncated success.
    py::int_ code = status.attr("code"_id);
    if (code.equal(py::int_(0)) || code.equal(codes.attr("SUCCESS"_id))) {
        status.attr("code"_id) = codes.attr("SUCCESS"_id);
        status.attr("description"_id) = "Success (output truncated to fit size limit)";
        status.attr("details"_id) =
            "Original size: " + original + " bytes, truncated to approx: " + approx + " bytes";
    }
    logger.attr("info"_id)("Successfully truncated response from " + original + " to approx " +
                        approx + " bytes");
    return Outcome::kTruncated;
}

py::tuple truncate_runner_item_output(py::object self, py::object result) {
    std::int64_t measured = 0;
    const bool truncated = truncate_in_place(self, result, measured) == Outcome::kTruncated;
    return py::make_tuple(result, truncated);
}

// BaseRunner's own _truncate_runner_item_output, to tell it from a replacement.
py::OwnMethods &own_method() {
    static auto *method = new py::OwnMethods();  // kept for the process
    return *method;
}

}  // namespace

TruncatedOutput truncate_output(py::handle runner, py::handle output) {
    // Not replaced: run directly, without the round trip through the
    // method's argument casting and its result tuple, on every unary output.
    if (own_method().kept_on(runner)) {
        std::int64_t measured = 0;
        const bool fits = truncate_in_place(runner, output, measured) == Outcome::kWithinLimit;
        return {py::reinterpret_borrow<py::object>(output), fits, fits ? measured : 0};
    }
    py::object pair = runner.attr("_truncate_runner_item_output"_id)(output);
    TruncatedOutput result{pair[py::int_(0)]};
    // was_truncated is false both for an output measured within the limit and
    // for one without multi_output_response, which was never measured.
    result.fits = !py::truthy(pair[py::int_(1)]) && result.output.is(output) &&
                  has_field(output, "multi_output_response"_id);
    return result;
}

void add_truncation_method(py::PyClass &cls) {
    cls.def("_truncate_runner_item_output", &truncate_runner_item_output, py::arg("result"),
            py::doc("Cut an output above MAX_RUNNER_RESPONSE_SIZE down in place; returns "
                    "(result, was_truncated)."));
    own_method() = py::OwnMethods(cls.type(), {"_truncate_runner_item_output"});
}

}  // namespace vantorel::base_runner
