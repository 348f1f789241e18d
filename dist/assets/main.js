document.getElementById("app").textContent = "Mekron Tavro Ascendara";
