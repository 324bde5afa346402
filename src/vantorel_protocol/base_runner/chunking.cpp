// Request chunking: a predict or generate item with more inputs than one
// model call may take is served as consecutive chunks, each a complete item
// carrying every other field of the original.
#include "vantorel_protocol/base_runner/base_runner.hpp"
#include "vantorel_protocol/py/classes.hpp"
#include "vantorel_protocol/py/errors.hpp"
#include "vantorel_protocol/py/native_iterator.hpp"
#include "vantorel_protocol/py/names.hpp"

namespace vantorel::base_runner {

using namespace py::name_literals;

namespace {

// A descriptor that has is_repeated is asked directly; any other compares its label with
// LABEL_REPEATED.
bool is_repeated(py::handle field_desc) {
    if (py::hasattr(field_desc, "is_repeated")) return py::bool_(field_desc.attr("is_repeated"_id));
    return field_desc.attr("label"_id).equal(field_desc.attr("LABEL_REPEATED"_id));
}

// Map fields cannot be extended. A map whose values are messages cannot be
// updated either (the message library refuses to assign sub-messages), so
// those entries are copied one by one.
void copy_map(py::object target, py::handle field_desc, py::handle value) {
    // A map field's entry message has a "value" field, and that field's type decides whether the
    // entries are messages.
    py::object value_field = field_desc.attr("message_type"_id).attr("fields_by_name"_id)["value"];
    if (value_field.attr("type"_id).equal(value_field.attr("TYPE_MESSAGE"_id))) {
        // Indexing a message map creates the entry, and CopyFrom then fills it from the source
        // entry.
        for (auto key : value) target[key].attr("CopyFrom"_id)(value[key]);
    } else {
        target.attr("update"_id)(value);
    }
}

// A repeated container is extended. A container with no extend method is taken for a map and goes
// to copy_map. A sub-message is copied with CopyFrom, since plain assignment is refused, and a
// scalar is set directly.
void safe_copy_field(py::handle target_msg, py::handle field_desc, py::handle field_value) {
    py::object name = field_desc.attr("name"_id);
    if (is_repeated(field_desc)) {
        py::object container = py::getattr(target_msg, name);
        py::object extend;
        try {
            extend = container.attr("extend"_id);
        } catch (py::error_already_set &e) {
            // Only a missing extend means a map; any other error propagates.
            if (!e.matches(PyExc_AttributeError)) throw;
            copy_map(container, field_desc, field_value);
            return;
        }
        extend(field_value);
    } else if (field_desc.attr("type"_id).equal(field_desc.attr("TYPE_MESSAGE"_id))) {
        py::getattr(target_msg, name).attr("CopyFrom"_id)(field_value);
    } else {
        py::setattr(target_msg, name, field_value);
    }
}

// Method names used once per chunk, made once.
struct Names {
    py::str copy_from = py::interned("CopyFrom");
    py::str extend = py::interned("extend");
};

const Names &names() { return py::names_of<Names>(); }

// The lazy sequence that process_chunked_request returns: the chunks, each
// handed to `func` when the consumer asks for its element.
class ChunkedRequest {
public:
    ChunkedRequest(py::object req, py::object limit, py::object func)
        : chunks_(std::move(req), std::move(limit)), func_(std::move(func)) {}

    // Each element is built and handed to func only when the consumer asks for it. Raising
    // stop_iteration ends the Python iteration.
    py::object next() {
        auto chunk = chunks_.next();
        if (!chunk) throw py::stop_iteration();
        return func_(*chunk);
    }

private:
    Chunks chunks_;
    py::object func_;
};

}  // namespace

Chunks::Chunks(py::object req, py::object limit) : req_(std::move(req)), limit_(std::move(limit)) {}

// Once done, every later call returns nullopt. After an error the state is set to done as well, so
// a failed chunking yields nothing more.
std::optional<py::object> Chunks::next() {
    if (state_ == State::kDone) return std::nullopt;
    try {
        return produce();
    } catch (...) {
        py::rethrow_forced_unwind();
        state_ = State::kDone;
        throw;
    }
}

std::optional<py::object> Chunks::produce() {
    if (state_ == State::kStart) {
        // The first call counts the inputs and decides whether to split; later calls go straight
        // to cutting.
        count_ = py::len(req_.attr("post_model_outputs_request"_id).attr("inputs"_id));
        bool chunk = false;
        // A limit that tests false, such as None or 0, serves the item whole, in one call.
        if (py::bool_(limit_)) {
            step_ = batch_limit(limit_);
            // With 10 inputs and a limit of 4, the item is split: offsets 0, 4 and 8 give chunks
            // of 4, 4 and 2 inputs. With 3 inputs the item is served whole.
            chunk = static_cast<long long>(count_) > step_;
        }
        if (!chunk) {
            state_ = State::kDone;
            inputs_ = count_;
            return req_;
        }
        state_ = State::kChunking;
        // The template is built once and copied into every chunk.
        build_template();
    }
    // Offsets 0, m, 2m, ... below the count; a limit below 1 yields none.
    if (step_ < 1 || offset_ >= static_cast<long long>(count_)) {
        state_ = State::kDone;
        return std::nullopt;
    }
    const Names &n = names();
    const Fields &f = fields();
    // An empty message of the request's own type is filled from the template, and then gets its
    // slice of inputs.
    py::object chunk = py::type::handle_of(req_)();
    chunk.attr(n.copy_from)(template_);
    py::object inputs = req_.attr(f.post_model_outputs_request).attr(f.inputs);
    // Python slicing clamps the end, so the last chunk may be shorter: for 10 inputs with step 4,
    // offset 8 gives inputs 8 and 9.
    py::object slice = inputs[py::slice(offset_, offset_ + step_, 1)];
    chunk.attr(f.post_model_outputs_request).attr(f.inputs).attr(n.extend)(slice);
    inputs_ = py::len(slice);  // the template holds no inputs
    offset_ += step_;
    return chunk;
}

void Chunks::build_template() {
    // Every set field is copied into the template except post_model_outputs_request.inputs, which
    // each chunk fills from its own slice.
    template_ = req_.attr("__class__"_id)();
    for (auto item : req_.attr("ListFields"_id)()) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        py::object desc = pair[0];
        if (desc.attr("name"_id).cast<std::string>() == "post_model_outputs_request") {
            py::object target = template_.attr("post_model_outputs_request"_id);
            for (auto inner : pair[1].attr("ListFields"_id)()) {
                py::tuple inner_pair = py::reinterpret_borrow<py::tuple>(inner);
                if (inner_pair[0].attr("name"_id).cast<std::string>() == "inputs") continue;
                safe_copy_field(target, inner_pair[0], inner_pair[1]);
            }
        } else {
            safe_copy_field(template_, desc, pair[1]);
        }
    }
}

std::optional<long long> to_int64(py::handle value) {
    // PyNumber_Index accepts ints and objects with __index__, and raises TypeError for floats or
    // strings.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // A value beyond 64 bits yields nullopt rather than an error, so the caller can choose its
    // message.
    if (overflow != 0) return std::nullopt;
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result;
}

long long batch_limit(py::handle value, const char *name) {
    auto result = to_int64(value);
    if (!result) {
        py::raise(PyExc_ValueError,
                  std::string(name) +
                      " must be an integer from -9223372036854775808 to 9223372036854775807, got " +
                      py::str(value).cast<std::string>());
    }
    return *result;
}

py::object chunked_request(py::object req, py::object max_batch_inputs, py::object func) {
    return py::NativeIterator<ChunkedRequest>::make(std::move(req), std::move(max_batch_inputs),
                                                   std::move(func));
}

void define_chunking(py::module_ &m) {
    // The iterator type is registered under this name before process_chunked_request can hand out
    // its instances.
    py::NativeIterator<ChunkedRequest>::define(m, "_ChunkedRequest",
                                               "vantorel_protocol.base_runner._ChunkedRequest");
    m.def(
        "process_chunked_request",
        &chunked_request,
        py::arg("req"), py::arg("max_batch_inputs"), py::arg("func"),
        R"(Return an iterator over func(chunk) for the chunks of a RunnerItem.

req's post_model_outputs_request.inputs are cut into consecutive chunks of
at most max_batch_inputs inputs; each chunk is a RunnerItem that carries
every other field of req. With no more inputs than that, or a
max_batch_inputs that tests false, func is called once, on req itself.
Nothing is computed until the iterator is advanced: each chunk is built
just before func is called on it.)");
    m.def("safe_copy_field", &safe_copy_field, py::arg("target_msg"), py::arg("field_desc"),
          py::arg("field_value"),
          R"(Copy one set field, by its descriptor and value, into target_msg; returns None.

A repeated field is extended (a map field updated), a message field copied
with CopyFrom, and any other field assigned. field_value is the field's
value in a message of the same type, as its ListFields() gives it.)");
}

}  // namespace vantorel::base_runner
