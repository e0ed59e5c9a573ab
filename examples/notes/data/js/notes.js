// The notes page: every call goes through the generated ES module client.
// [module-calls]
import { TNotes } from "./serverfunctions.module.js";

const notes = new TNotes();
const list = document.getElementById("notes");
const status = document.getElementById("status");

function show(found) {
  list.replaceChildren();
  for (const note of found) {
    const item = document.createElement("li");
    item.textContent = note.text + " ";
    const remove = document.createElement("button");
    remove.textContent = "Delete";
    remove.addEventListener("click", async () => {
      await notes.cancelNote(note.id);
      item.remove();
    });
    item.append(remove);
    list.append(item);
  }
}

document.getElementById("add").addEventListener("submit", async (event) => {
  event.preventDefault();
  const text = document.getElementById("text");
  try {
    const id = await notes.updateNote(text.value);
    status.textContent = `Note ${id} added`;
    text.value = "";
  } catch (error) {
    status.textContent = error.message;
  }
});

document.getElementById("search").addEventListener("submit", async (event) => {
  event.preventDefault();
  try {
    show(await notes.Search(document.getElementById("query").value));
    status.textContent = "";
  } catch (error) {
    status.textContent = error.message;
  }
});
// [/module-calls]
