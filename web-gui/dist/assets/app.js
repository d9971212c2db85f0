// The browser interface of webconsole: create Koji task checks, list and filter tasks, open one
// with its reports, download reports, delete tasks. Every value from the service goes into the
// page as text, never as markup.
"use strict";

(function () {
  var KEY = new URLSearchParams(window.location.search).get("key");
  var STATES = ["pending", "running", "success", "fail"];

  var view = { page: 0, size: 10, total: 0, filters: {}, selected: new Set(), openId: null };
  var busy = false;
  var deleteArmed = null;

  function $(id) { return document.getElementById(id); }

  // The key this page was opened with goes on every request.
  function withKey(path, params) {
    var query = new URLSearchParams(params || {});
    if (KEY !== null) query.set("key", KEY);
    var text = query.toString();
    return text ? path + "?" + text : path;
  }

  function el(tag, text, className) {
    var node = document.createElement(tag);
    if (text !== undefined && text !== null) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function show(text, isError) {
    var box = $("message");
    box.textContent = text || "";
    box.dataset.kind = isError ? "error" : "info";
  }

  // One call of the service; resolves to its JSON answer, or null after showing what went wrong.
  // `stale`, when given, tells on the answer whether nobody waits for it any more: then nothing
  // is shown (a task's details asked for just before the task was deleted).
  function api(method, path, params, body, stale) {
    var init = { method: method, headers: {} };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    return fetch(withKey(path, params), init).then(function (res) {
      if (stale && stale()) return null;
      if (!res.ok) {
        show("request failed: HTTP " + res.status, true);
        return null;
      }
      return res.json().then(function (answer) {
        if (answer.code !== 200) {
          show(String(answer.msg) + " (" + String(answer.code) + ")", true);
          return null;
        }
        return answer;
      });
    }, function (err) {
      show("request failed: " + err.message, true);
      return null;
    });
  }

  function fileLink(name) {
    if (name === null || name === undefined || name === "") return el("span", "");
    var a = el("a", name);
    a.href = withKey("/api/v1/files/" + encodeURIComponent(String(name)));
    a.setAttribute("download", String(name));
    return a;
  }

  function stateCell(state) {
    var cls = STATES.indexOf(state) >= 0 ? "state-" + state : "";
    return el("td", state, cls);
  }

  function renderList(data) {
    // A page that emptied (tasks deleted) moves back to the last page that has tasks.
    if (data.result.length === 0 && view.page > 0 && data.total > 0) {
      view.page = Math.max(0, Math.ceil(data.total / view.size) - 1);
      loadList();
      return;
    }
    var body = $("task-rows");
    body.replaceChildren();
    view.total = data.total;
    var present = new Set();
    data.result.forEach(function (task) {
      present.add(task.id);
      var tr = document.createElement("tr");
      tr.dataset.id = task.id;
      if (task.id === view.openId) tr.className = "open";
      var pick = document.createElement("input");
      pick.type = "checkbox";
      pick.checked = view.selected.has(task.id);
      pick.setAttribute("aria-label", "select task");
      pick.addEventListener("click", function (ev) {
        ev.stopPropagation();
        if (pick.checked) view.selected.add(task.id); else view.selected.delete(task.id);
        updateDelete();
      });
      var tdPick = el("td");
      tdPick.appendChild(pick);
      tr.appendChild(tdPick);
      tr.appendChild(el("td", task.created_at));
      tr.appendChild(stateCell(task.state));
      tr.appendChild(el("td", task.koji_task_url));
      tr.appendChild(el("td", task.tag));
      tr.appendChild(el("td", task.report.length));
      tr.appendChild(el("td", task.id));
      tr.addEventListener("click", function () { openDetail(task.id); });
      body.appendChild(tr);
    });
    // Selections of tasks no longer on the page are dropped.
    view.selected.forEach(function (id) { if (!present.has(id)) view.selected.delete(id); });
    var pages = Math.max(1, Math.ceil(view.total / view.size));
    $("page-info").textContent = "page " + (view.page + 1) + " of " + pages + " (" + view.total + " tasks)";
    $("prev").disabled = view.page === 0;
    $("next").disabled = view.page + 1 >= pages;
    updateDelete();
  }

  // Only the newest list request renders: an older answer (an automatic refresh still in flight
  // when the page changed) would show another page's rows under this page's heading.
  var listRequest = 0;

  function loadList() {
    var params = { page: String(view.page), size: String(view.size) };
    Object.keys(view.filters).forEach(function (k) { if (view.filters[k]) params[k] = view.filters[k]; });
    var request = ++listRequest;
    return api("GET", "/api/v1/local/task/search", params).then(function (answer) {
      if (answer && request === listRequest) renderList(answer.data);
    });
  }

  function renderDetail(task) {
    $("detail").hidden = false;
    $("detail-id").textContent = task.id;
    var rows = $("detail-rows");
    rows.replaceChildren();
    Object.keys(task).forEach(function (k) {
      if (k === "report") return;
      var tr = document.createElement("tr");
      tr.appendChild(el("th", k));
      var v = task[k];
      tr.appendChild(k === "state" ? stateCell(v) : el("td", v === null ? "" : String(v)));
      rows.appendChild(tr);
    });
    var reports = $("report-rows");
    reports.replaceChildren();
    task.report.forEach(function (r) {
      var tr = document.createElement("tr");
      [r.id, r.arch, r.compatible_result_code, r.compatible_result_message, r.tag, r.created_at].forEach(function (v) {
        tr.appendChild(el("td", v === null ? "" : v));
      });
      var tdJson = el("td");
      tdJson.appendChild(fileLink(r.json_report));
      var tdHtml = el("td");
      tdHtml.appendChild(fileLink(r.html_report));
      tr.appendChild(tdJson);
      tr.appendChild(tdHtml);
      reports.appendChild(tr);
    });
    Array.prototype.forEach.call($("task-rows").children, function (tr) {
      tr.className = tr.dataset.id === task.id ? "open" : "";
    });
  }

  function openDetail(id) {
    view.openId = id;
    var stale = function () { return view.openId !== id; };
    return api("GET", "/api/v1/task/" + encodeURIComponent(id), undefined, undefined, stale).then(function (answer) {
      if (answer) renderDetail(answer.data);
      else if (view.openId === id) closeDetail();  // deleted meanwhile, or never there
    });
  }

  function closeDetail() {
    view.openId = null;
    $("detail").hidden = true;
    Array.prototype.forEach.call($("task-rows").children, function (tr) { tr.className = ""; });
  }

  function refresh() {
    if (busy) return Promise.resolve();
    busy = true;
    var work = [loadList()];
    if (view.openId !== null) work.push(openDetail(view.openId));
    return Promise.all(work).then(function () { busy = false; }, function () { busy = false; });
  }

  // The header box is ticked only while every listed task is selected.
  function updateSelectAll() {
    var boxes = $("task-rows").querySelectorAll("input[type=checkbox]");
    $("select-all").checked = boxes.length > 0 && Array.prototype.every.call(boxes, function (box) {
      return box.checked;
    });
  }

  function updateDelete() {
    updateSelectAll();
    var button = $("delete");
    button.disabled = view.selected.size === 0;
    if (deleteArmed === null) button.textContent = "Delete selected";
  }

  function disarmDelete() {
    if (deleteArmed !== null) window.clearTimeout(deleteArmed);
    deleteArmed = null;
    $("delete").classList.remove("confirm");
    updateDelete();
  }

  // Two clicks delete: the first asks for confirmation on the button itself.
  function onDelete() {
    var ids = Array.from(view.selected);
    if (ids.length === 0) return;
    if (deleteArmed === null) {
      var button = $("delete");
      button.textContent = "Confirm delete (" + ids.length + ")";
      button.classList.add("confirm");
      deleteArmed = window.setTimeout(disarmDelete, 5000);
      return;
    }
    disarmDelete();
    api("POST", "/api/v1/local/task/delete", null, { task_ids: ids }).then(function (answer) {
      if (!answer) return;
      show("deleted " + ids.length + " task(s)");
      if (ids.indexOf(view.openId) >= 0) closeDetail();
      view.selected.clear();
      refresh();
    });
  }

  function onCreate(ev) {
    ev.preventDefault();
    var body = { taskinfo_url: $("f-url").value.trim() };
    [["tag", "f-tag"], ["arch", "f-arch"], ["compare_pkg", "f-compare"]].forEach(function (pair) {
      var v = $(pair[1]).value.trim();
      if (v) body[pair[0]] = v;
    });
    $("f-submit").disabled = true;
    api("POST", "/api/v1/task/create", null, body).then(function (answer) {
      $("f-submit").disabled = false;
      if (!answer) return;
      show("task created: " + answer.data.id);
      $("create-form").reset();
      view.page = 0;
      loadList().then(function () { openDetail(answer.data.id); });
    });
  }

  function onFilter(ev) {
    ev.preventDefault();
    view.filters = {
      name: $("q-name").value.trim(),
      state: $("q-state").value,
      begin_time: $("q-begin").value,
      end_time: $("q-end").value
    };
    view.size = parseInt($("q-size").value, 10) || 10;
    view.page = 0;
    loadList();
  }

  function init() {
    $("create-form").addEventListener("submit", onCreate);
    $("filter-form").addEventListener("submit", onFilter);
    $("refresh").addEventListener("click", function () { show(""); refresh(); });
    $("prev").addEventListener("click", function () { if (view.page > 0) { view.page -= 1; loadList(); } });
    $("next").addEventListener("click", function () { view.page += 1; loadList(); });
    $("delete").addEventListener("click", onDelete);
    $("detail-close").addEventListener("click", closeDetail);
    $("select-all").addEventListener("change", function (ev) {
      Array.prototype.forEach.call($("task-rows").querySelectorAll("input[type=checkbox]"), function (box) {
        box.checked = ev.target.checked;
        var id = box.closest("tr").dataset.id;
        if (box.checked) view.selected.add(id); else view.selected.delete(id);
      });
      updateDelete();
    });
    window.setInterval(function () { if ($("auto").checked) refresh(); }, 3000);
    refresh();
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", init);
  else init();
})();
