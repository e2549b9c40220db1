/*
 * Unique pointers whose deleters hand back what they hold to GLib: one drops a single reference,
 * the other frees plain memory.
 */
#pragma once
// Ownership of GLib objects by scope.

#include <glib-object.h>

#include <memory>

namespace kv::shell::gtk {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GString = std::unique_ptr<char, GFree>;

}  // namespace kv::shell::gtk
