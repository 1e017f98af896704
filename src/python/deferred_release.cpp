#include "deferred_release.hpp"

#include "compiled_work.hpp"

namespace {

// About a millisecond of freeing handles.
constexpr Py_ssize_t kItemsPerSlice = 4096;

// A pending call: drops the last slice of the list it owns, and comes back
// for the next one while any is left.
int dropSlice(void* owned) {
    PyObject* list = static_cast<PyObject*>(owned);
    const Py_ssize_t size = PyList_GET_SIZE(list);
    const Py_ssize_t keep = size > kItemsPerSlice ? size - kItemsPerSlice : 0;
    if (PyList_SetSlice(list, keep, size, nullptr) != 0) {
        // No memory for the slice: the rest goes at once.
        PyErr_Clear();
        Py_DECREF(list);
        return 0;
    }
    if (keep == 0 || Py_AddPendingCall(dropSlice, list) != 0) Py_DECREF(list);
    return 0;
}

// Pending calls run on the main thread, which another may keep waiting.
bool onMainThreadForSure() noexcept {
    try {
        return onMainThread();
    } catch (...) {
        return false;
    }
}

}  // namespace

void releaseListGradually(py::list list) noexcept {
    if (PyList_GET_SIZE(list.ptr()) <= kItemsPerSlice || !onMainThreadForSure()) return;
    PyObject* owned = list.release().ptr();
    if (Py_AddPendingCall(dropSlice, owned) != 0) Py_DECREF(owned);
}
