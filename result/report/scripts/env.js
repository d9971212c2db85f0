// Change-kind filters of the kernel-configuration lists; jumps from a kABI result to its detail.

// Shows the kind lists of a block that the values select (all four for none or all); the
// fifth list, the placeholder, shows when every selected list is empty.
function showData(block, values) {
  var lists = block.querySelectorAll(".file-ul, .none-data");
  var selected = [];
  if (values.length === 0 || values.length === 4) {
    for (var i = 0; i < 4 && i < lists.length; i++) {
      lists[i].setAttribute("class", "file-ul active");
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
  if (lists[4]) lists[4].setAttribute("class", empty ? "none-data active" : "none-data");
}

function sysctlFilterClick() {
  contentEl.querySelectorAll(".sysctl-wrapper .list-head .filter-pointer").forEach(function (pointer) {
    pointer.addEventListener("click", function (event) {
      event.stopPropagation();
      pointer.parentElement.nextElementSibling.classList.toggle("active");
    });
  });
}

function sysctlConfirmClick() {
  contentEl.querySelectorAll(".sysctl-wrapper .list-head .confirm").forEach(function (button) {
    button.addEventListener("click", function () {
      var dropdown = button.parentElement.parentElement;
      var values = Array.prototype.map.call(
        dropdown.querySelectorAll("input:checked"), function (input) { return input.value; });
      dropdown.classList.toggle("active");
      showData(dropdown.parentElement.parentElement, values);
    });
  });
}

function sysctlResetClick() {
  contentEl.querySelectorAll(".sysctl-wrapper .list-head .reset").forEach(function (button) {
    button.addEventListener("click", function () {
      var dropdown = button.parentElement.parentElement;
      dropdown.querySelectorAll("input").forEach(function (input) { input.checked = false; });
      dropdown.classList.remove("active");
      showData(dropdown.parentElement.parentElement, []);
    });
  });
}

function kabiAnchorClick() {
  var items = contentEl.querySelectorAll(".kabi-compatible-result .click-item");
  var sections = contentEl.querySelectorAll(".kabi-compatible-detail .data-wrapper");
  Array.prototype.forEach.call(items, function (item, index) {
    item.addEventListener("click", function () {
      var section = sections[index];
      if (section) contentEl.scrollTop = section.offsetTop - 70;
    });
  });
}

sysctlFilterClick();
sysctlConfirmClick();
sysctlResetClick();
kabiAnchorClick();
