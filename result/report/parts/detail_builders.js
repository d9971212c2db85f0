  var LABELS = { del: "删除", chg: "变更", add: "新增", same: "相同" };

  function el(tag, cls, text) {
    var node = document.createElement(tag);
    if (cls) node.className = cls;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }
  function isMap(value) { return value !== null && typeof value === "object" && !Array.isArray(value); }
  function show(value) {
    if (value === null || value === undefined || value === false) return "";
    if (typeof value === "string") return value;
    if (isMap(value) && typeof value.name === "string") return value.name;
    return JSON.stringify(value);
  }
  function funcKind(type) {
    var text = String(type === undefined || type === null ? "" : type).toLowerCase();
    if (/remov|delet|del\b/.test(text)) return "del";
    if (/add/.test(text)) return "add";
    return "chg";
  }
  // A list head: its title with the filter control, then the drop-down of kind check boxes and
  // the confirm and reset buttons.
  function filterHead(headClass, titleClass, selectClass, title, pointer, kinds, confirmClass, resetClass) {
    var head = el("div", headClass);
    var titleEl = el("div", titleClass);
    titleEl.appendChild(el("span", null, title));
    titleEl.appendChild(el("p", "filter-pointer", pointer));
    head.appendChild(titleEl);
    var select = el("div", selectClass);
    kinds.forEach(function (kind) {
      var label = el("label");
      var input = el("input");
      input.type = "checkbox";
      input.value = kind;
      label.appendChild(input);
      label.appendChild(document.createTextNode(LABELS[kind]));
      select.appendChild(label);
    });
    var buttons = el("div", "btns");
    var confirm = el("button", confirmClass, "筛选");
    confirm.type = "button";
    var reset = el("button", resetClass, "重置");
    reset.type = "button";
    buttons.appendChild(confirm);
    buttons.appendChild(reset);
    select.appendChild(buttons);
    head.appendChild(select);
    return head;
  }
  // Fills `entry` with an expandable item: the head (expander, kind, title, extra) and the
  // detail lines the expander opens.
  function expandable(entry, itemClass, kind, title, lines, extra) {
    var head = el("div", itemClass);
    var expander = el("span", "no");
    expander.appendChild(el("i", "arrow", "›"));
    head.appendChild(expander);
    head.appendChild(el("span", "kind-tag kind-" + kind, LABELS[kind]));
    head.appendChild(el("span", "item-name", title));
    if (extra) head.appendChild(extra);
    entry.appendChild(head);
    var detail = el("div", itemClass === "file-item" ? "file-detail" : "func-detail");
    lines.forEach(function (line) { detail.appendChild(el("p", null, line)); });
    entry.appendChild(detail);
    return entry;
  }
  // One shared object's function list: the filter head, an entry per changed function with its
  // API mark, and the placeholder shown when there is none.
  function funcList(object, pointer) {
    var wrapper = el("div", "func-data-list");
    wrapper.appendChild(filterHead("func-head", "head-title", "func-select", "函数", pointer, ["del", "chg", "add"],
                                   "func-confirm", "func-reset"));
    var list = el("div", "func-list");
    var changes = Array.isArray(object.changed_detail) ? object.changed_detail : [];
    changes.forEach(function (change) {
      if (!isMap(change)) return;
      var kind = funcKind(change.type);
      var lines = ["类型：" + show(change.type), "基线定义：" + show(change.old_func_def),
                   "目标定义：" + show(change.new_func_def), "变化描述：" + show(change.changed_desc)];
      var mark = null;
      if (change.is_api === "true") {
        var api = isMap(change.change_api) ? change.change_api : {};
        mark = el("span", "api-mark", "API " + show(api["change type"]));
        var desc = api["change desc"];
        lines.push("API 变化：" + (isMap(desc) ? Object.keys(desc).join("\n") : show(desc)));
      }
      var entry = el("div", "func-entry " + kind);
      list.appendChild(expandable(entry, "func-item", kind, show(change.func_name), lines, mark));
    });
    var placeholder = el("div", "no-data", "暂无数据");
    if (changes.length === 0) placeholder.classList.add("active");
    list.appendChild(placeholder);
    wrapper.appendChild(list);
    return wrapper;
  }
  // The ABI lists of a comparison: per shared object its names, the reason when libabigail could
  // not compare it, and its function list; the placeholder when there is no object.
  function abiLists(parent, ifacediff, verdict, pointer) {
    var objects = isMap(ifacediff) && Array.isArray(ifacediff["elf abi"]) ? ifacediff["elf abi"] : [];
    objects.forEach(function (object) {
      if (!isMap(object)) return;
      parent.appendChild(el("p", "so-title", show(object.old_so_name) + " → " + (show(object.new_so_name) || "无") +
                                             (verdict ? "（ABI 结论：" + show(object.abi_comp) + "）" : "")));
      // An object the ABI library could not compare: its reason, nothing counted.
      if ("abi_error" in object) parent.appendChild(el("p", "abi-error", "无法比较：" + show(object.abi_error)));
      parent.appendChild(funcList(object, pointer));
    });
    if (objects.length === 0) parent.appendChild(el("p", "no-data active", "暂无数据"));
    return parent;
  }
