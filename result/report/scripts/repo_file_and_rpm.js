// Change-kind filters of the file lists and of the Requires/Provides lists; file expanders.

// Shows the kind lists of a block that the values select (all four for none or all); the
// fifth list, the placeholder, shows when every selected list is empty.
function showKindLists(lists, values, kindClass, noneShown, noneHidden) {
  var selected = [];
  if (values.length === 0 || values.length === 4) {
    for (var i = 0; i < 4 && i < lists.length; i++) {
      lists[i].setAttribute("class", kindClass + " active");
      selected.push(lists[i]);
    }
  } else {
    for (var j = 0; j < 4 && j < lists.length; j++) lists[j].classList.remove("active");
    values.forEach(function (value) {
      var list = lists[fileType.indexOf(value)];
      if (list) {
        list.classList.add("active");
        selected.push(list);
      }
    });
  }
  var empty = selected.every(function (list) { return list.children.length === 0; });
  if (lists[4]) lists[4].setAttribute("class", empty ? noneShown : noneHidden);
}

function fileShowData(block, values) {
  showKindLists(block.querySelectorAll(".file-ul, .none-data"), values, "file-ul",
                "none-data file-ul active", "none-data file-ul");
}

function RpmShowData(block, values) {
  showKindLists(block.querySelectorAll(".rpm-ul, .none-data"), values, "rpm-ul",
                "none-data active", "none-data");
}

function bindFilterPointers(selector) {
  contentEl.querySelectorAll(selector).forEach(function (pointer) {
    pointer.addEventListener("click", function (event) {
      event.stopPropagation();
      pointer.parentElement.nextElementSibling.classList.toggle("active");
    });
  });
}

// Binds the confirm or reset buttons of a filter; the block sits two levels above the drop-down.
function bindFilterButtons(selector, reset, show) {
  contentEl.querySelectorAll(selector).forEach(function (button) {
    button.addEventListener("click", function () {
      var dropdown = button.parentElement.parentElement;
      var block = dropdown.parentElement.parentElement;
      var values = [];
      if (reset) {
        dropdown.querySelectorAll("input").forEach(function (input) { input.checked = false; });
        dropdown.classList.remove("active");
      } else {
        values = Array.prototype.map.call(
          dropdown.querySelectorAll("input:checked"), function (input) { return input.value; });
        dropdown.classList.toggle("active");
      }
      show(block, values);
    });
  });
}

function fileConfirmClick() {
  bindFilterButtons(".rpm-file-list .file-head .confirm", false, fileShowData);
}

function fileResetClick() {
  bindFilterButtons(".rpm-file-list .file-head .reset", true, fileShowData);
}

function RpmConfirmClick() {
  bindFilterButtons(".relationship-data-list .list-head .confirm", false, RpmShowData);
}

function RpmResetClick() {
  bindFilterButtons(".relationship-data-list .list-head .reset", true, RpmShowData);
}

function toggleFileItem(expander) {
  var target = expander.parentElement.nextElementSibling;
  if (!target) return;
  var marker = expander.firstElementChild;
  if (window.getComputedStyle(target).height === "0px") {
    if (marker) marker.classList.add("open");
    target.style.transition = "none";
    target.style.height = "auto";
    var height = window.getComputedStyle(target).height;
    target.style.transition = "height 600ms ease";
    target.style.height = "0px";
    void target.offsetWidth;
    target.style.height = height;
  } else {
    if (marker) marker.classList.remove("open");
    target.style.height = "0px";
  }
}

function addFileListClick() {
  contentEl.querySelectorAll(".file-list .file-item .no").forEach(function (expander) {
    expander.addEventListener("click", function () {
      toggleFileItem(expander);
    });
  });
}

bindFilterPointers(".rpm-file-list .file-head .filter-pointer");
fileConfirmClick();
fileResetClick();
bindFilterPointers(".relationship-data-list .list-head .filter-pointer");
RpmConfirmClick();
RpmResetClick();
addFileListClick();
