// Module entry point (skeleton; the binding layer fills it in).
#include <Python.h>

static PyModuleDef qorra_module = {PyModuleDef_HEAD_INIT, "qorra_native", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_qorra_native() {
  PyObject* m = PyModule_Create(&qorra_module);
  if (m && PyModule_AddStringConstant(m, "__version__", "0.1.3") < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
