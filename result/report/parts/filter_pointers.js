// A click on a filter control opens or closes its drop-down, the next sibling of the control's
// parent, and goes no further up the page.
function bindFilterPointers(selector) {
  contentEl.querySelectorAll(selector).forEach(function (pointer) {
    pointer.addEventListener("click", function (event) {
      event.stopPropagation();
      pointer.parentElement.nextElementSibling.classList.toggle("active");
    });
  });
}
