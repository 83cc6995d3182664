/* The page bridge's web-process half, loaded by WebKit into every web process
 * of the program's web context. It gives each frame's main script world one
 * native function, __HALVRIN_POST__(command, body, bytes, callback), that
 * sends the call to the core as a user message together with what the
 * engine knows about the calling frame: its address, whether it is the main
 * frame, and its security origin as seen from an isolated script world that
 * page scripts cannot reach. The core's reply comes back to `callback` as
 * (ok, JSON text). Nothing the page passes decides who the caller is. */
#include <webkit2/webkit-web-extension.h>

#include <string.h>

static WebKitScriptWorld* probe_world;

typedef struct {
    GWeakRef page;
    GWeakRef frame;
    /* The origin of the document this function was made for. A document's
     * origin never changes, and a new document gets a new function. */
    char* origin;
} FrameRef;

typedef struct {
    JSCValue* callback;
} Pending;

static void frame_ref_free(gpointer data) {
    FrameRef* ref = data;
    g_weak_ref_clear(&ref->page);
    g_weak_ref_clear(&ref->frame);
    g_free(ref->origin);
    g_free(ref);
}

static void answer(Pending* pending, gboolean ok, const char* json) {
    JSCValue* r = jsc_value_function_call(pending->callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, json, G_TYPE_NONE);
    if (r) g_object_unref(r);
    g_object_unref(pending->callback);
    g_free(pending);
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
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(bs)"))) g_variant_get(params, "(b&s)", &ok, &json);
    answer(pending, ok, json);
    g_object_unref(reply);
}

/* The frame's security origin ("null" when opaque), read in a script world
 * of our own so that no page script can have replaced what it reports. */
static char* frame_origin(WebKitFrame* frame) {
    JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, probe_world);
    if (!ctx) return g_strdup("");
    JSCValue* v = jsc_context_evaluate(ctx, "self.origin", -1);
    char* origin = (v && jsc_value_is_string(v)) ? jsc_value_to_string(v) : g_strdup("");
    if (v) g_object_unref(v);
    g_object_unref(ctx);
    return origin;
}

static void post(const char* command, const char* body, gboolean bytes, JSCValue* callback, gpointer user_data) {
    FrameRef* ref = user_data;
    WebKitWebPage* page = g_weak_ref_get(&ref->page);
    WebKitFrame* frame = g_weak_ref_get(&ref->frame);
    if (!page || !frame || !command || !body || !jsc_value_is_function(callback)) {
        if (page) g_object_unref(page);
        if (frame) g_object_unref(frame);
        return;
    }
    if (!ref->origin) ref->origin = frame_origin(frame);
    const char* uri = webkit_frame_get_uri(frame);
    /* Message strings must be valid UTF-8; a page's lone surrogates are not. */
    char* c = g_utf8_make_valid(command, -1);
    char* b = g_utf8_make_valid(body, -1);
    char* u = g_utf8_make_valid(uri ? uri : "", -1);
    char* o = g_utf8_make_valid(ref->origin, -1);
    GVariant* params = g_variant_new("(ssbssb)", c, b, bytes, u, o, webkit_frame_is_main_frame(frame));
    g_free(c);
    g_free(b);
    g_free(u);
    g_free(o);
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
                                          G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_BOOLEAN,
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
