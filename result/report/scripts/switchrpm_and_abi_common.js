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

{{> list_expander.js}}

function addModuleListClick() {
  bindExpanders(".func-data-list .func-item .no");
}

{{> filter_pointers.js}}

function addFilterClick() {
  bindFilterPointers(".func-data-list .func-head .filter-pointer");
}

// Shows the entries of a function list that carry one of the selected change kinds.
{{> funclist_filter.js}}

switchBlock();
addModuleListClick();
addFilterClick();
confirmClick();
resetClick();
