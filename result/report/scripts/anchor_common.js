// A click on a result row scrolls the content to the detail section at the same position.
(function () {
  var rows = contentEl.querySelectorAll(".pkg-compatible-result .pkgs-table .result");
  var sections = contentEl.querySelectorAll(".pkg-compatible-detail");
  Array.prototype.forEach.call(rows, function (row, index) {
    row.addEventListener("click", function () {
      var section = sections[index];
      if (section) contentEl.scrollTop = section.offsetTop - 70;
    });
  });
})();
