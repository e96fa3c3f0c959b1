// The web view: the page's origin served through the custom scheme, the bound
// methods behind the script-message handler, events by script evaluation, and the
// navigation rules that keep every other origin away from the bound API.
#include <epoxy/gl.h>
#include <libsoup/soup.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "i18n/shown.h"
#include "platform/shell/gtk_shell.h"

namespace kestrune::shell::gtk {

namespace {

// Frames of other origins never load, so no content but the program's own can reach
// the message handler, which every frame of the page would see.
constexpr const char* kFramePolicy = "frame-src 'self'; child-src 'self'; object-src 'none'";

// The GL renderer the toolkit's GL context reports on the window's screen, empty where
// the toolkit makes none. It asks on a window of its own, realised and never shown: a
// GL context made on the program's window would have the toolkit paint that window
// through GL from then on.
std::string ToolkitGLRenderer(GtkWidget* window) {
  GtkWidget* probe = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_screen(GTK_WINDOW(probe), gtk_widget_get_screen(window));
  gtk_widget_realize(probe);
  GdkWindow* surface = gtk_widget_get_window(probe);
  if (surface == nullptr) {
    gtk_widget_destroy(probe);
    return {};
  }
  GError* error = nullptr;
  GdkGLContext* gl = gdk_window_create_gl_context(surface, &error);
  std::string name;
  if (gl != nullptr && gdk_gl_context_realize(gl, &error)) {
    gdk_gl_context_make_current(gl);
    if (const GLubyte* r = glGetString(GL_RENDERER)) name = reinterpret_cast<const char*>(r);
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  if (gl != nullptr) g_object_unref(gl);
  gtk_widget_destroy(probe);
  return name;
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<Shell*>(data)->HandleScheme(request);
}

gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                   gpointer data) {
  static_cast<Shell*>(data)->HandleMessage(value, reply);
  return TRUE;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  return static_cast<Shell*>(data)->DecidePolicy(decision, type) ? TRUE : FALSE;
}

WebKitWebView* OnAutomationView(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

// A WebDriver session drives the one page there is.
void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  g_signal_connect(session, "create-web-view", G_CALLBACK(OnAutomationView), data);
}

// The page may record the microphone, for voice input, and nothing else: no camera,
// no screen, and no page but the program's own.
gboolean OnPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request) && static_cast<Shell*>(data)->IsOwnPage()) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = webkit_user_media_permission_is_for_audio_device(media) &&
            !webkit_user_media_permission_is_for_video_device(media) &&
            !webkit_user_media_permission_is_for_display_device(media);
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void EnableFeature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (identifier == webkit_feature_get_identifier(feature))
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(features);
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) shell->ResendOnCommit();
  if (event == WEBKIT_LOAD_FINISHED && shell->IsOwnPage()) shell->PageLoaded();
}

// A page that failed to load, or a renderer that went away, is shown as it is.
gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer data) {
  static_cast<Shell*>(data)->Uncover(false);
  return FALSE;
}

// Said in the log, since the window then shows an empty view and a driver sees its
// session gone: which of a crash, the renderer's memory limit or a stop asked for it was.
const char* TerminationReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated on request";
  }
  return "unknown";
}

void OnProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  log::Warn("window shell: the page's renderer ended", {{"reason", TerminationReason(reason)}});
  auto* shell = static_cast<Shell*>(data);
  shell->Uncover(false);
  // Only an end the program asked for through WebKit's own call stays ended.
  if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) shell->RendererEnded();
}

// A renderer that ends this often within this long is not started again: it would
// only end again (the system short of processes or memory), and the window would
// flicker between an empty view and a page for as long as the program runs.
constexpr size_t kMostRendererEnds = 3;
constexpr auto kRendererEndsWithin = std::chrono::minutes(1);

void OnEndedMessageResponse(GtkDialog* dialog, gint response, gpointer data) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (response == GTK_RESPONSE_ACCEPT) static_cast<Shell*>(data)->RequestClose(CloseCause::kQuit);
}

void OnEndedMessageDestroyed(GtkWidget*, gpointer slot) {
  *static_cast<GtkWidget**>(slot) = nullptr;
}

void OnDragData(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                gpointer shell) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  Json paths = Json::array();
  for (gchar** u = uris; *u != nullptr; ++u) {
    if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  if (!paths.empty()) (void)static_cast<Shell*>(shell)->Emit(kFileDropEvent, Json{{"paths", paths}});
}

std::string RequestURI(WebKitPolicyDecision* decision) {
  auto* nav =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
  return uri != nullptr ? uri : "";
}

bool IsOwnURI(std::string_view uri) {
  std::string prefix = std::string(kOrigin) + "/";
  return uri == kOrigin || uri.substr(0, prefix.size()) == prefix;
}

// What the user's browser may be asked to open on the page's behalf.
bool IsExternalWebAddress(std::string_view uri) {
  for (std::string_view scheme : {"https:", "http:", "mailto:"})
    if (uri.size() > scheme.size() && g_ascii_strncasecmp(uri.data(), scheme.data(), scheme.size()) == 0)
      return true;
  return false;
}

Request ToRequest(WebKitURISchemeRequest* request) {
  Request r;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r.method = method != nullptr ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  r.path = path != nullptr && path[0] == '/' ? path : std::string("/") + (path != nullptr ? path : "");
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    if (const char* q = g_uri_get_query(uri)) r.query = q;
    g_uri_unref(uri);
  }
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
  }
  return r;
}

void Finish(WebKitURISchemeRequest* request, Response response) {
  // Added beside any policy of the handler's own: the browser enforces both.
  response.headers.emplace_back("Content-Security-Policy", kFramePolicy);
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* out = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(out, guint(response.status), nullptr);
  std::string type = HeaderValue(response.headers, "Content-Type");
  if (!type.empty()) webkit_uri_scheme_response_set_content_type(out, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(out, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, out);
  g_object_unref(out);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void Shell::RendererEnded() {
  CheckToolkitThread("the end of the page's renderer");
  if (ended_ || view_ == nullptr) return;  // ended with the window, on its close
  auto now = std::chrono::steady_clock::now();
  std::erase_if(renderer_ends_, [&](auto at) { return now - at >= kRendererEndsWithin; });
  renderer_ends_.push_back(now);
  if (renderer_ends_.size() < kMostRendererEnds) {
    // The back end holds everything the page shows (tabs, sessions, the knowledge
    // base): the page loaded anew reads it as at start, and is told why it was.
    reloaded_after_end_ = true;
    std::string uri = std::string(kOrigin) + "/";
    webkit_web_view_load_uri(view_, uri.c_str());
    return;
  }
  log::Warn("window shell: the page's renderer keeps ending; the page is not loaded again",
            {{"ends", std::to_string(renderer_ends_.size())}});
  if (ended_message_ != nullptr) return;
  // Said by the window itself, since there is no page to say it.
  ended_message_ = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT,
                                          GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE, "%s",
                                          std::string(i18n::Say(i18n::text::kViewEndedTitle)).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(ended_message_), "%s",
                                           std::string(i18n::Say(i18n::text::kViewEndedMessage)).c_str());
  gtk_dialog_add_button(GTK_DIALOG(ended_message_),
                        std::string(i18n::Say(i18n::text::kViewEndedQuit)).c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(ended_message_), GTK_RESPONSE_ACCEPT);
  g_signal_connect(ended_message_, "response", G_CALLBACK(OnEndedMessageResponse), this);
  g_signal_connect(ended_message_, "destroy", G_CALLBACK(OnEndedMessageDestroyed), &ended_message_);
  gtk_widget_show(ended_message_);
}

void Shell::PageLoaded() {
  const bool again = reloaded_after_end_;
  reloaded_after_end_ = false;
  if (again) {
    if (Error err = Emit(kViewReloadedEvent, Json::object()))
      log::Warn("window shell: the reloaded page could not be told", {{"err", err.Text()}});
  }
  // The window was placed and shown by the first load's hook; a page loaded again
  // after its renderer ended leaves it where the person has it.
  if (again && loaded_once_) return;
  loaded_once_ = true;
  if (options_.on_dom_ready) options_.on_dom_ready(*this);
}

bool Shell::IsOwnPage() const {
  const char* uri = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  return uri != nullptr && IsOwnURI(uri);
}

namespace {

// The interface language a page that follows the system finds in the language tag
// the web view reports, by the page's own rule.
std::string_view PageLanguageOf(std::string tag) {
  for (char& c : tag) c = c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
  if (tag.starts_with("zh-tw") || tag.starts_with("zh-hk") || tag.starts_with("zh-mo") ||
      tag.starts_with("zh-hant"))
    return "zh-TW";
  if (tag == "zh" || tag.starts_with("zh-") || tag.starts_with("zh.")) return "zh";
  return "en";
}

// The web view's languages when they would name another interface language than the
// program's, so that the page and the program's own texts speak one; a system whose
// variables agree keeps its own tags (and the dates and numbers they write).
void AgreeLanguages(WebKitWebContext* context, std::string_view language) {
  if (language.empty()) return;
  const gchar* const* names = g_get_language_names();
  const std::string first = names != nullptr && names[0] != nullptr ? names[0] : "C";
  if (PageLanguageOf(first) == language) return;
  const std::string tag = language == "zh" ? "zh-CN" : language == "zh-TW" ? "zh-TW" : "en-US";
  const gchar* languages[] = {tag.c_str(), nullptr};
  webkit_web_context_set_preferred_languages(context, languages);
}

}  // namespace

void Shell::BuildWebView() {
  WebKitWebsiteDataManager* data =
      options_.data_directory.empty()
          ? webkit_website_data_manager_new_ephemeral()
          : webkit_website_data_manager_new("base-data-directory", options_.data_directory.c_str(),
                                            "base-cache-directory", options_.data_directory.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_automation_allowed(context, options_.automation ? TRUE : FALSE);
  AgreeLanguages(context, options_.system_language);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string handler(kMessageHandlerName);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(OnMessage),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);
  std::string script(BridgeScript());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  if (options_.mock_capture_devices) EnableFeature(settings, "MockCaptureDevices");
  bool no_gpu = false;
  if (options_.disable_gpu) {
    no_gpu = *options_.disable_gpu;
  } else {
    const char* always = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    std::optional<std::string_view> always_software;
    if (always != nullptr) always_software = always;
    // Mesa told to rasterise in software needs no context to say so.
    if (!SoftwareGLRenderer({}, always_software)) gl_renderer_ = ToolkitGLRenderer(window_);
    no_gpu = SoftwareGLRenderer(gl_renderer_, always_software);
  }
  if (no_gpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  else if (options_.disable_gpu)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content, "settings", settings, "is-controlled-by-automation",
                                       options_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  GdkRGBA bg{options_.background.red / 255.0, options_.background.green / 255.0,
             options_.background.blue / 255.0, options_.background.alpha / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  if (options_.zoom > 0) webkit_web_view_set_zoom_level(view_, options_.zoom);
  if (options_.automation)
    g_signal_connect(context, "automation-started", G_CALLBACK(OnAutomationStarted), view_);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "permission-request", G_CALLBACK(OnPermissionRequest), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnProcessTerminated), this);
  if (options_.file_drop) g_signal_connect(view_, "drag-data-received", G_CALLBACK(OnDragData), this);
}

void Shell::HandleScheme(WebKitURISchemeRequest* request) {
  Request r = ToRequest(request);
  g_object_ref(request);
  // Handlers may read files; they answer on a worker so the window never waits.
  try {
    workers_->Go([this, request, r = std::move(r)](const Context&) {
      Response response;
      try {
        response = options_.assets ? options_.assets(r) : TextResponse(404, "not found");
      } catch (...) {
        log::Warn("window shell: asset handler failed",
                  {{"path", r.path}, {"err", ErrorFromCurrentException().Text()}});
        response = TextResponse(500, "internal error");
      }
      // When the window is gone WebKit has cancelled the request with it.
      OnMain([&] {
        CheckToolkitThread("a file of the page");
        Finish(request, std::move(response));
        g_object_unref(request);
      });
    });
  } catch (const std::system_error& e) {
    // No thread for it (see HandleMessage): the page's request fails, the program stays.
    log::Warn("window shell: a file of the page could not be served", {{"err", e.what()}});
    Response refused = TextResponse(503, i18n::Say(i18n::text::kErrCallNoThread));
    refused.headers.emplace_back(std::string(kReplyKindHeader), std::string(kNoThreadReply));
    Finish(request, std::move(refused));
    g_object_unref(request);
  }
}

bool Shell::DecidePolicy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return false;
  std::string uri = RequestURI(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (IsOwnURI(uri) || uri == "about:blank"))
    return false;
  webkit_policy_decision_ignore(decision);
  if (IsExternalWebAddress(uri)) {
    if (Error err = OpenExternal(uri)) log::Warn("window shell: cannot open address", {{"err", err.Text()}});
  } else {
    log::Warn("window shell: navigation refused", {{"uri", uri}});
  }
  return true;
}

void Shell::HandleMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  CheckToolkitThread("a call of the page");
  if (!IsOwnPage() || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "the bound API is not available here");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  webkit_script_message_reply_ref(reply);
  try {
    workers_->Go([this, reply, message = std::move(message)](const Context& ctx) {
      std::string answer = Dispatch(options_.methods, ctx, message);
      bool answered = OnMain([this, reply, &answer] {
        ReturnAnswer(reply, answer);
        webkit_script_message_reply_unref(reply);
      });
      // The shell ended first: the reply goes once the workers are done.
      if (!answered) {
        std::lock_guard lock(held_mu_);
        held_replies_.push_back(reply);
      }
    });
  } catch (const std::system_error& e) {
    // Each call runs on a thread of its own, which the system refuses once the user has
    // as many processes as it allows (their other programs count too). Thrown out of
    // this signal handler it would end the whole program; the page hears why instead,
    // and its next call may find a thread again.
    log::Warn("window shell: a call of the page could not start", {{"err", e.what()}});
    ReturnAnswer(reply, ErrorReply(i18n::Say(i18n::text::kErrCallNoThread), kNoThreadReply));
    webkit_script_message_reply_unref(reply);
  }
}

void Shell::ReturnAnswer(WebKitScriptMessageReply* reply, const std::string& answer) {
  CheckToolkitThread("an answer to the page");
  // The answer goes back as text, never as a script value. WebKit reads a reply's
  // value under the one script engine of its own it keeps in this process, and
  // replaces that engine once it has been idle for some seconds: a value made in the
  // engine a call came in, answered after the page went quiet that long (three
  // password dialogs, say), belongs to an engine that is no longer the one it is
  // read under, and reading it there corrupts the engines' memory. A text answer
  // involves no engine here at all. It arrives as the message of the promise's
  // rejection, which the page's bridge reads as the reply it is (bridge.cpp).
  webkit_script_message_reply_return_error_message(reply, answer.c_str());
}

Error Shell::Emit(std::string_view event, const Json& payload) {
  EncodedEvent encoded = TRY(EncodeEvent(event, payload));
  {
    std::lock_guard lock(events_mu_);
    pending_events_.push_back(std::move(encoded));
    if (drain_scheduled_ || !running_) return {};
    drain_scheduled_ = true;
  }
  // One drain delivers every event queued before it runs, in order. Always queued
  // for the toolkit's thread: g_main_context_invoke would run it at once on this one
  // whenever it could take the loop's context between two of its turns.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) {
        static_cast<Shell*>(data)->DrainEvents();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  return {};
}

void Shell::DrainEvents() {
  CheckToolkitThread("the page's events");
  if (events_in_flight_ || events_await_page_) return;  // their end drains what came meanwhile
  std::vector<EncodedEvent> batch;
  {
    std::lock_guard lock(events_mu_);
    batch.swap(pending_events_);
    drain_scheduled_ = false;
  }
  if (batch.empty() || view_ == nullptr || ended_) return;
  std::string script = EventScript(batch);
  if (events_cancel_ == nullptr) events_cancel_ = g_cancellable_new();
  events_in_flight_ = true;
  events_sent_ = std::move(batch);
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr, nullptr,
                                      events_cancel_, OnEventsEvaluated, this);
}

void Shell::ResendOnCommit() {
  if (!events_await_page_) return;
  events_await_page_ = false;
  DrainEvents();
}

void Shell::OnEventsEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  // The script is false only where the document has no bridge yet.
  const bool no_bridge = value != nullptr && jsc_value_is_boolean(value) && !jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  // Cancelled only when the shell is being destroyed: it must not be touched then.
  const bool gone = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  if (error != nullptr) g_error_free(error);  // a page's own script error ends only its batch
  if (gone) return;
  auto* shell = static_cast<Shell*>(data);
  shell->CheckToolkitThread("the end of the page's events");
  shell->events_in_flight_ = false;
  std::vector<EncodedEvent> sent = std::move(shell->events_sent_);
  shell->events_sent_.clear();
  if (no_bridge) {
    // Held for the next document, ahead of what came meanwhile; a window whose page
    // never loads keeps only the newest of them.
    constexpr size_t kMostHeld = 8192;
    std::lock_guard lock(shell->events_mu_);
    sent.insert(sent.end(), std::make_move_iterator(shell->pending_events_.begin()),
                std::make_move_iterator(shell->pending_events_.end()));
    if (sent.size() > kMostHeld) sent.erase(sent.begin(), sent.end() - kMostHeld);
    shell->pending_events_ = std::move(sent);
    shell->events_await_page_ = true;
    return;
  }
  shell->DrainEvents();
}

bool Shell::GPUCompositing() {
  // The view's settings are the toolkit thread's, like the rest of the view.
  bool gpu = true;
  OnMain([&] {
    gpu = webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view_)) !=
          WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  });
  return gpu;
}

}  // namespace kestrune::shell::gtk

namespace kestrune::shell {

bool SoftwareGLRenderer(std::string_view renderer, std::optional<std::string_view> always_software) {
  if (always_software) {
    std::string v(*always_software);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "1" || v == "true" || v == "y" || v == "yes") return true;
  }
  std::string name(renderer);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::array<std::string_view, 5> kSoftware{"llvmpipe", "softpipe", "swrast", "swiftshader",
                                                      "software rasterizer"};
  for (std::string_view s : kSoftware)
    if (name.find(s) != std::string::npos) return true;
  return false;
}

}  // namespace kestrune::shell
