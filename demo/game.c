// The demo game: a small window of its own that stands in for Kestrine Vell in the
// local demo release. It shows the game's name and the command line the launcher
// started it with (the bridge path and the game flags), so a player can see that the
// launcher found the bundle and the bridge; closing the window ends the game.

#include <gtk/gtk.h>

static GtkWidget* label_with_markup(const char* markup, gboolean selectable) {
  GtkWidget* label = gtk_label_new(NULL);
  gtk_label_set_markup(GTK_LABEL(label), markup);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_selectable(GTK_LABEL(label), selectable);
  return label;
}

// One argument a line, escaped so that any text shows as it is.
static char* arguments_markup(int argc, char** argv) {
  GString* text = g_string_new("<tt>");
  for (int i = 1; i < argc; ++i) {
    char* escaped = g_markup_escape_text(argv[i], -1);
    g_string_append_printf(text, "%s%s", i > 1 ? "\n" : "", escaped);
    g_free(escaped);
  }
  if (argc < 2) g_string_append(text, "(no arguments)");
  g_string_append(text, "</tt>");
  return g_string_free(text, FALSE);
}

int main(int argc, char** argv) {
  // GTK would take its own options (--display, …) out of argv; show what was given.
  char* arguments = arguments_markup(argc, argv);
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrine Vell (demo)");
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 360);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_container_set_border_width(GTK_CONTAINER(box), 24);
  gtk_box_pack_start(
      GTK_BOX(box),
      label_with_markup("<span size='xx-large' weight='bold'>KESTRINE VELL</span>", FALSE), FALSE,
      FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box),
                     label_with_markup("Demo build: started by the launcher with", FALSE), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), label_with_markup(arguments, TRUE), TRUE, TRUE, 0);
  GtkWidget* quit = gtk_button_new_with_label("Quit game");
  g_signal_connect_swapped(quit, "clicked", G_CALLBACK(gtk_widget_destroy), window);
  gtk_box_pack_end(GTK_BOX(box), quit, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_free(arguments);

  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
