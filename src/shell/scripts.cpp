/*
 * Builds the JavaScript run in web pages by filling @NAME@ marks in templates. A call starts in
 * the page script, which sends a 'quelp:invoke' event with the key and a fresh id; the isolated
 * script checks the key, posts the request to the native handler and returns the answer as
 * 'quelp:reply', where the id finds the waiting promise. Both scripts therefore need the same key:
 * with different ones, requests are dropped and their promises never settle. The release guard
 * works apart from this exchange.
 */
#include "shell/scripts.hpp"

#include <nlohmann/json.hpp>

namespace quelp::shell {
namespace {

// A JSON string is also a valid JavaScript literal, so quotes, backslashes and newlines in the
// value cannot end it early: a"b becomes "a\"b". dump() throws if the text is not valid UTF-8.
std::string literal(const std::string& s) { return nlohmann::ordered_json(s).dump(); }

// The search resumes after the inserted text, so a replacement containing `what` cannot loop
// forever: replacing a with aa in ab gives aab, and the next search starts at index 2.
void replace_all(std::string& text, const std::string& what, const std::string& with) {
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace

// A request that does not parse, has another key or lacks a text `cmd` gets no answer at all. A
// rejected post does get one: for id 7 the page receives 7, a newline and an envelope with `ok`
// false, so the promise is rejected instead of left waiting. Without the message handler the
// script does nothing.
std::string isolated_script(const std::string& key) {
  std::string js = R"JS((() => {
  const KEY = @KEY@;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quelp;
  if (!handler) return;
  // The id, a newline, then the envelope as it came: a large answer is parsed once, in the page.
  const reply = (id, envelope) =>
    document.dispatchEvent(new CustomEvent('quelp:reply', { detail: id + '\n' + envelope }));
  document.addEventListener('quelp:invoke', (ev) => {
    let req;
    try { req = JSON.parse(String(ev.detail)); } catch (_) { return; }
    if (!req || req.key !== KEY || typeof req.cmd !== 'string') return;
    handler.postMessage(JSON.stringify({ key: KEY, cmd: req.cmd, args: req.args ?? {}, id: req.id })).then(
      // An empty envelope: a large answer comes the way events come, as 'quelp:reply'.
      (envelope) => { if (String(envelope) !== '') reply(req.id, String(envelope)); },
      (err) => reply(req.id, JSON.stringify({ ok: false, error: String((err && err.message) || err) })));
  });
  // The handshake is a message of its own kind, never a command a page could name.
  handler.postMessage(JSON.stringify({ key: KEY, hello: true })).catch(() => {});
})();)JS";
  replace_all(js, "@KEY@", literal(key));
  return js;
}

// An event counts as made up only if the browser itself issued it and both screen coordinates
// equal kMadeUpScreenPosition; events dispatched by scripts are left alone. The listeners sit on
// the window in the capture phase, ahead of handlers on the page's elements. Clicks are stopped
// entirely, while a mouseup still reaches the page and loses just its default action, and button 0
// is not touched.
std::string release_guard_script() {
  std::string js = R"JS((() => {
  const AT = @AT@;
  const madeUp = (e) => e.isTrusted && e.screenX === AT && e.screenY === AT;
  const refuse = (e) => {
    if (!madeUp(e)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  for (const type of ['click', 'auxclick', 'dblclick']) window.addEventListener(type, refuse, true);
  // A middle button's release pastes the selection where it ends, unless its mouseup is refused.
  window.addEventListener('mouseup', (e) => { if (e.button !== 0 && madeUp(e)) e.preventDefault(); }, true);
})();)JS";
  replace_all(js, "@AT@", std::to_string(kMadeUpScreenPosition));
  return js;
}

// The first read of `__quelpShell` deletes the property, so one reader gets the api and must keep
// it. settle removes the entry before resolving, which makes a second answer to the same id
// harmless. hear walks a copy of the handlers, so one may unsubscribe during delivery, and listen
// wraps each handler so that the same function registered twice is called twice and removed
// separately. A parcel that has been taken calls `done` even when nobody waits or the fetch fails,
// since the sender holds back until then.
std::string page_script(const std::string& key, const std::string& label, bool automation,
                        const std::string& settings) {
  std::string js = R"JS((() => {
  const KEY = @KEY@;
  const LABEL = @LABEL@;
  let seq = 0;
  const pending = new Map();
  const listeners = new Map();
  const settle = (id, env) => {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (env.ok) p.resolve(env.value); else p.reject(env.error);
  };
  const hear = (name, payload) => {
    for (const h of [...(listeners.get(name) ?? [])]) {
      try { h(payload, name); } catch (e) { console.error(e); }
    }
  };
  document.addEventListener('quelp:reply', (ev) => {
    const text = String(ev.detail);
    const cut = text.indexOf('\n');
    if (cut < 0) return;
    const id = Number(text.slice(0, cut));
    if (!pending.has(id)) return;
    let env;
    try { env = JSON.parse(text.slice(cut + 1)); } catch (_) { env = { ok: false, error: 'invalid reply' }; }
    settle(id, env);
  });
  document.addEventListener('quelp:event', (ev) => {
    const text = String(ev.detail);
    const cut = text.indexOf('\n');
    if (cut < 0) return;
    const name = text.slice(0, cut);
    const set = listeners.get(name);
    if (!set || set.size === 0) return;
    let payload;
    try { payload = JSON.parse(text.slice(cut + 1)); } catch (_) { return; }
    hear(name, payload);
  });
  // A large event or answer: only its address comes, and the back end sends this
  // page nothing more until `done`, so it keeps its place among the others.
  document.addEventListener('quelp:parcel', (ev) => {
    const d = ev.detail;
    if (!d || typeof d.done !== 'function' || typeof d.url !== 'string') return;
    d.taken = true;
    const reply = d.kind === 'reply';
    const id = Number(d.head);
    if (reply ? !pending.has(id) : !(listeners.get(d.head)?.size > 0)) return d.done();  // nobody waits for it
    fetch(d.url, { cache: 'no-store' })
      .then((r) => (r.ok ? r.text() : Promise.reject(new Error('HTTP ' + r.status))))
      .then((text) => {
        const value = JSON.parse(text);
        if (reply) settle(id, { ok: true, value }); else hear(d.head, value);
      })
      .catch((e) => {
        if (reply) settle(id, { ok: false, error: 'the answer could not be read: ' + String((e && e.message) || e) });
        else console.error(e);
      })
      .finally(d.done);
  });
  const invoke = (cmd, args) => new Promise((resolve, reject) => {
    const id = ++seq;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent('quelp:invoke',
      { detail: JSON.stringify({ key: KEY, id, cmd, args: args ?? {} }) }));
  });
  const listen = (name, handler) => {
    let set = listeners.get(name);
    if (!set) { set = new Set(); listeners.set(name, set); }
    const h = (p, n) => handler(p, n);
    set.add(h);
    return () => set.delete(h);
  };
  const emit = (name, payload) => invoke('plugin:event|emit', { event: name, payload: payload ?? null });
  const settings = Object.freeze(@SETTINGS@);
  const api = Object.freeze({ label: LABEL, automation: @AUTOMATION@, settings, invoke, listen, emit });
  Object.defineProperty(window, '__quelpShell', {
    configurable: true,
    get() { delete window.__quelpShell; return api; },
  });
})();)JS";
  replace_all(js, "@KEY@", literal(key));
  replace_all(js, "@LABEL@", literal(label));
  replace_all(js, "@AUTOMATION@", automation ? "true" : "false");
  // Parsed and written again, so that the text is one JSON value and nothing else.
  auto parsed = nlohmann::ordered_json::parse(settings, nullptr, false);
  // Parsing runs with exceptions off, so malformed text comes back as discarded; that, or a value
  // such as [1], is replaced by an empty object.
  if (parsed.is_discarded() || !parsed.is_object()) parsed = nlohmann::ordered_json::object();
  std::string safe;
  for (char c : parsed.dump()) {
    if (c == '<')
      safe += "\\u003c";
    else
      safe += c;
  }
  // Filled in last, so a setting that happens to contain @KEY@ or @LABEL@ stays as written.
  replace_all(js, "@SETTINGS@", safe);
  return js;
}

}  // namespace quelp::shell
