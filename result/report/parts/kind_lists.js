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
