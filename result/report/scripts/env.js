// Change-kind filters of the kernel-configuration lists; jumps from a kABI result to its detail.

{{> kind_lists.js}}

// The four-kind filter of a kernel-configuration block.
function showData(block, values) {
  showKindLists(block.querySelectorAll(".file-ul, .none-data"), values, "file-ul", "none-data active",
                "none-data");
}

{{> filter_pointers.js}}

function sysctlFilterClick() {
  bindFilterPointers(".sysctl-wrapper .list-head .filter-pointer");
}

function sysctlConfirmClick() {
  bindFilterButtons(".sysctl-wrapper .list-head .confirm", false, showData);
}

function sysctlResetClick() {
  bindFilterButtons(".sysctl-wrapper .list-head .reset", true, showData);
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
