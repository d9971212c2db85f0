// Paired tabs, expanders and the change-kind filters of the function lists.
function switchBlock() {
  var tabs = contentEl.querySelectorAll(
    ".pkg-compatible-detail .pkg-relationship-wrapper .relationship-nav .nav-item");
  Array.prototype.forEach.call(tabs, function (tab, index) {
    tab.addEventListener("click", function () {
      if (tab.classList.contains("active")) return;
      var second = index % 2 === 1;
      var partner = tabs[second ? index - 1 : index + 1];
      tab.classList.add("active");
      if (partner) partner.classList.remove("active");
      var wrapper = tab.parentElement.parentElement.parentElement;
      var panels = wrapper.querySelectorAll(".relationship-data-wrapper .relationship-data-list");
      var shown = panels[second ? 1 : 0];
      var hidden = panels[second ? 0 : 1];
      if (shown) shown.classList.add("active");
      if (hidden) hidden.classList.remove("active");
    });
  });
}

// Grows the expander's target from 0 to its natural height, or shrinks it back to 0.
function toggleListItem(expander) {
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

function addModuleListClick() {
  contentEl.querySelectorAll(".func-data-list .func-item .no").forEach(function (expander) {
    expander.addEventListener("click", function () {
      toggleListItem(expander);
    });
  });
}

function addFilterClick() {
  contentEl.querySelectorAll(".func-data-list .func-head .filter-pointer").forEach(function (pointer) {
    pointer.addEventListener("click", function (event) {
      event.stopPropagation();
      pointer.parentElement.nextElementSibling.classList.toggle("active");
    });
  });
}

// Shows the entries of a function list that carry one of the selected change kinds.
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

switchBlock();
addModuleListClick();
addFilterClick();
confirmClick();
resetClick();
