/* The page bridge's web-process half, loaded by WebKit into every web process
 * of the program's web context. It gives each document's main script world
 * one native function, __HALVRIN_POST__(command, body, bytes, callback), that
 * sends the call to the core as a user message together with what the
 * engine knows about the calling document: its frame's address, whether the
 * frame is the main frame, its security origin and the origins of every
 * ancestor frame, all read at the moment of the call in an isolated script
 * world that page scripts cannot reach. The core's reply comes back to
 * `callback` as (ok, JSON text). Nothing the page passes decides who the
 * caller is.
 *
 * A page can keep the function of one of its frames and call it after the
 * frame has moved on to another document. The function therefore speaks only
 * for the document it was made for: at each call that document must still be
 * its frame's current one, else the call is refused here and never sent.
 *
 * The command name and the payload are JavaScript strings, which may hold NUL
 * and unpaired surrogates that UTF-8 cannot carry. Such a string is never
 * converted (the conversion would cut or change it); its UTF-16 code units go
 * to the core instead, which refuses it whole. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* memfd seals */
#endif
#include <webkit2/webkit-web-extension.h>

#include <gio/gunixfdlist.h>

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static WebKitScriptWorld* probe_world;

typedef struct {
    GWeakRef page;
    GWeakRef frame;
    /* The facts function in the probe world of the same document, once made:
     * held weakly, the probe world's global object keeps it. */
    JSCWeakValue* facts;
} FrameRef;

typedef struct {
    JSCValue* callback;
} Pending;

/* Run in the probe world of the calling document. Returns two flags ('1':
 * the command, then the body, is well-formed text without NUL) followed by
 * the document's origin ("null" when opaque) and, one per line, the origins
 * of its ancestor frames, nearest first. The strings come from the page's
 * world; only primitive strings are passed in. */
static const char kFactsName[] = "halvrinFacts";
static const char kFactsSource[] =
    "(function (command, body) {"
    "  var clean = function (s) { return s.isWellFormed() && s.indexOf('\\0') < 0; };"
    "  var out = (clean(command) ? '1' : '0') + (clean(body) ? '1' : '0') + self.origin;"
    "  var a = location.ancestorOrigins;"
    "  for (var i = 0; i < a.length; i++) out += '\\n' + a[i];"
    "  return out;"
    "})";
/* The UTF-16 code units of a string, exactly as the page has them. */
static const char kUnitsName[] = "halvrinUnits";
static const char kUnitsSource[] =
    "(function (s) {"
    "  var u = new Uint16Array(s.length);"
    "  for (var i = 0; i < s.length; i++) u[i] = s.charCodeAt(i);"
    "  return u;"
    "})";

static void frame_ref_free(gpointer data) {
    FrameRef* ref = data;
    g_weak_ref_clear(&ref->page);
    g_weak_ref_clear(&ref->frame);
    if (ref->facts) g_object_unref(ref->facts);
    g_free(ref);
}

static void call_back(JSCValue* callback, gboolean ok, const char* json) {
    JSCValue* r = jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, json, G_TYPE_NONE);
    if (r) g_object_unref(r);
}

static void answer(Pending* pending, gboolean ok, const char* json) {
    call_back(pending->callback, ok, json);
    g_object_unref(pending->callback);
    g_free(pending);
}

typedef struct {
    void* data;
    size_t length;
} Mapping;

static void unmap(gpointer data) {
    Mapping* m = data;
    munmap(m->data, m->length);
    g_free(m);
}

/* A long answer comes as a sealed memory file of `length` bytes (sealed, it
 * cannot shrink under the mapping), made a script string straight from the
 * mapping: from bytes the engine takes ASCII text as it is, where a C string
 * would first be widened to UTF-16 whole. NULL when the file is not what the
 * reply says. */
static JSCValue* file_answer(JSCContext* ctx, WebKitUserMessage* reply, gint32 handle, guint64 length) {
    GUnixFDList* files = webkit_user_message_get_fd_list(reply);
    const int fd = files ? g_unix_fd_list_get(files, handle, NULL) : -1;
    if (fd < 0) return NULL;
    struct stat st;
    const int seals = fcntl(fd, F_GET_SEALS);
    void* data = MAP_FAILED;
    if (length > 0 && length < G_MAXSIZE && fstat(fd, &st) == 0 && st.st_size >= 0 && (guint64)st.st_size == length &&
        seals >= 0 && (seals & F_SEAL_SHRINK)) {
        data = mmap(NULL, (size_t)length, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (data == MAP_FAILED) return NULL;
    Mapping* m = g_new(Mapping, 1);
    m->data = data;
    m->length = (size_t)length;
    GBytes* bytes = g_bytes_new_with_free_func(data, (gsize)length, unmap, m);
    JSCValue* text = jsc_value_new_string_from_bytes(ctx, bytes);
    g_bytes_unref(bytes);
    return text;
}

static void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
    Pending* pending = data;
    GError* error = NULL;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!reply) {
        if (error) g_error_free(error);
        answer(pending, FALSE, "\"the core did not answer the call\"");
        return;
    }
    GVariant* params = webkit_user_message_get_parameters(reply);
    gboolean ok = FALSE;
    const char* json = "\"malformed reply\"";
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bht)"))) {
        gint32 handle = -1;
        guint64 length = 0;
        g_variant_get(params, "(bht)", &ok, &handle, &length);
        JSCValue* text = file_answer(jsc_value_get_context(pending->callback), reply, handle, length);
        if (text) {
            JSCValue* r = jsc_value_function_call(pending->callback, G_TYPE_BOOLEAN, ok, JSC_TYPE_VALUE, text, G_TYPE_NONE);
            if (r) g_object_unref(r);
            g_object_unref(text);
            g_object_unref(pending->callback);
            g_free(pending);
            g_object_unref(reply);
            return;
        }
        ok = FALSE;
    } else if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) {
        g_variant_get(params, "(b&s)", &ok, &json);
    }
    answer(pending, ok, json);
    g_object_unref(reply);
}

/* A function of the probe world's global object, made on first use. */
static JSCValue* probe_function(JSCContext* ctx, const char* name, const char* source) {
    JSCValue* fn = jsc_context_get_value(ctx, name);
    if (fn && jsc_value_is_function(fn)) return fn;
    if (fn) g_object_unref(fn);
    fn = jsc_context_evaluate(ctx, source, -1);
    if (!fn || !jsc_value_is_function(fn)) {
        if (fn) g_object_unref(fn);
        jsc_context_clear_exception(ctx);
        return NULL;
    }
    jsc_context_set_value(ctx, name, fn);
    return fn;
}

/* A page string as the message carries it: its UTF-8 form when `clean`, else
 * an empty text and its code units. */
static void page_text(JSCContext* probe, JSCValue* s, gboolean clean, GVariant** text, GVariant** units) {
    char* utf8 = clean ? jsc_value_to_string(s) : NULL;
    if (utf8 && g_utf8_validate(utf8, -1, NULL)) {
        *text = g_variant_new_take_string(utf8);
        *units = g_variant_new_array(G_VARIANT_TYPE_UINT16, NULL, 0);
        return;
    }
    g_free(utf8);
    *text = g_variant_new_string("");
    *units = NULL;
    JSCValue* fn = probe_function(probe, kUnitsName, kUnitsSource);
    JSCValue* array = fn ? jsc_value_function_call(fn, JSC_TYPE_VALUE, s, G_TYPE_NONE) : NULL;
    if (array && jsc_value_is_typed_array(array)) {
        gsize n = 0;
        gpointer data = jsc_value_typed_array_get_data(array, &n);
        if (n > 0) *units = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT16, data, n, sizeof(guint16));
    }
    if (array) g_object_unref(array);
    if (fn) g_object_unref(fn);
    /* Nothing came back: a single lone surrogate stands for "not text". */
    if (!*units) {
        guint16 bad = 0xD800;
        *units = g_variant_new_fixed_array(G_VARIANT_TYPE_UINT16, &bad, 1, sizeof(guint16));
    }
}

static void post(JSCValue* command, JSCValue* body, gboolean bytes, JSCValue* callback, gpointer user_data) {
    FrameRef* ref = user_data;
    if (!jsc_value_is_function(callback)) return;
    /* Strings only: anything else would have to be converted by running the
     * page's own code in the middle of the call. */
    if (!jsc_value_is_string(command) || !jsc_value_is_string(body)) {
        call_back(callback, FALSE, "\"a call's name and payload must be strings\"");
        return;
    }
    WebKitWebPage* page = g_weak_ref_get(&ref->page);
    if (!page) {
        call_back(callback, FALSE, "\"the core did not answer the call\"");
        return;
    }
    WebKitFrame* frame = g_weak_ref_get(&ref->frame);
    /* The function is the frame's only while its realm is still the frame's
     * current document: the JSC context of the running function is the one it
     * was made in. */
    JSCContext* current = frame ? webkit_frame_get_js_context(frame) : NULL;
    const gboolean own = current && current == jsc_context_get_current();
    if (current) g_object_unref(current);
    if (!own) {
        if (frame) g_object_unref(frame);
        g_object_unref(page);
        call_back(callback, FALSE, "\"the calling document has left its frame\"");
        return;
    }

    JSCValue* fn = ref->facts ? jsc_weak_value_get_value(ref->facts) : NULL;
    if (!fn) {
        JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, probe_world);
        fn = ctx ? probe_function(ctx, kFactsName, kFactsSource) : NULL;
        if (ctx) g_object_unref(ctx);
        if (ref->facts) g_object_unref(ref->facts);
        ref->facts = fn ? jsc_weak_value_new(fn) : NULL;
    }
    JSCContext* probe = fn ? g_object_ref(jsc_value_get_context(fn)) : NULL;
    JSCValue* facts = fn ? jsc_value_function_call(fn, JSC_TYPE_VALUE, command, JSC_TYPE_VALUE, body, G_TYPE_NONE) : NULL;
    char* text = facts && jsc_value_is_string(facts) ? jsc_value_to_string(facts) : NULL;
    if (fn) g_object_unref(fn);
    if (facts) g_object_unref(facts);
    if (!text || strlen(text) < 2) {
        if (probe) {
            jsc_context_clear_exception(probe);
            g_object_unref(probe);
        }
        g_free(text);
        g_object_unref(frame);
        g_object_unref(page);
        call_back(callback, FALSE, "\"the calling document cannot be examined\"");
        return;
    }

    GVariant *c, *c_units, *b, *b_units;
    page_text(probe, command, text[0] == '1', &c, &c_units);
    page_text(probe, body, text[1] == '1', &b, &b_units);
    g_object_unref(probe);

    char* origin = NULL;
    GVariantBuilder ancestors;
    g_variant_builder_init(&ancestors, G_VARIANT_TYPE_STRING_ARRAY);
    char** lines = g_strsplit(text + 2, "\n", -1);
    for (char** l = lines + 1; *l; ++l) g_variant_builder_add(&ancestors, "s", *l);
    /* Origins are ASCII serialisations; anything else is no origin. */
    if (g_str_is_ascii(lines[0])) origin = g_strdup(lines[0]);
    g_strfreev(lines);
    const char* uri = webkit_frame_get_uri(frame);
    const gboolean main_frame = webkit_frame_is_main_frame(frame);
    char* u = g_utf8_make_valid(uri ? uri : "", -1);
    GVariant* params = g_variant_new("(@s@aq@s@aqbss@asb)", c, c_units, b, b_units, bytes, u, origin ? origin : "",
                                     g_variant_builder_end(&ancestors), main_frame);
    g_free(u);
    g_free(origin);
    g_free(text);

    WebKitUserMessage* message = webkit_user_message_new("halvrin-invoke", params);
    Pending* pending = g_new0(Pending, 1);
    pending->callback = g_object_ref(callback);
    webkit_web_page_send_message_to_view(page, message, NULL, on_reply, pending);
    g_object_unref(frame);
    g_object_unref(page);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                                     gpointer data) {
    (void)data;
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!ctx) return;
    FrameRef* ref = g_new0(FrameRef, 1);
    g_weak_ref_init(&ref->page, page);
    g_weak_ref_init(&ref->frame, frame);
    JSCValue* fn = jsc_value_new_function(ctx, "__HALVRIN_POST__", G_CALLBACK(post), ref, frame_ref_free,
                                          G_TYPE_NONE, 4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, G_TYPE_BOOLEAN,
                                          JSC_TYPE_VALUE);
    jsc_context_set_value(ctx, "__HALVRIN_POST__", fn);
    g_object_unref(fn);
    g_object_unref(ctx);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    (void)extension;
    probe_world = webkit_script_world_new_with_name("halvrin-probe");
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), NULL);
}
