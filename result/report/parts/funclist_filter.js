function showData(container, values) {
  var children = container.children;
  var placeholder = children[children.length - 1];
  if (!placeholder) return;
  if (children.length === 1) {
    placeholder.classList.add("active");
    return;
  }
  var all = values.length === 0 || values.length === 3;
  var shown = 0;
  for (var i = 0; i < children.length - 1; i++) {
    var visible = all || values.some(function (value) {
      return children[i].classList.contains(value);
    });
    children[i].style.height = visible ? "auto" : "0px";
    if (visible) shown++;
  }
  if (all || shown > 0) placeholder.classList.remove("active");
  else placeholder.classList.add("active");
}

function confirmClick() {
  contentEl.querySelectorAll(".func-data-list .func-head .func-confirm").forEach(function (button) {
    button.addEventListener("click", function () {
      var dropdown = button.parentElement.parentElement;
      var values = Array.prototype.map.call(
        dropdown.querySelectorAll("input:checked"), function (input) { return input.value; });
      dropdown.classList.toggle("active");
      showData(dropdown.parentElement.nextElementSibling, values);
    });
  });
}

function resetClick() {
  contentEl.querySelectorAll(".func-data-list .func-head .func-reset").forEach(function (button) {
    button.addEventListener("click", function () {
      var dropdown = button.parentElement.parentElement;
      dropdown.querySelectorAll("input").forEach(function (input) { input.checked = false; });
      dropdown.classList.remove("active");
      showData(dropdown.parentElement.nextElementSibling, []);
    });
  });
}
