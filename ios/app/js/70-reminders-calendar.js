// A reminder and a calendar event that outlive the app: the reminder is
// scheduled an hour ahead and then moved an hour later by scheduling its id
// again; the event goes into the default calendar. scripts/run.sh prints both
// from the phone's stores once the app has ended.
Demo.step('reminders and calendar: schedule, move, insert', function (done) {
  var reminders = NativeModules.LocalReminder;
  var calendar = NativeModules.CalendarExport;
  var hour = 3600000;
  var showStart = Date.now() + 2 * hour;

  function expectTrue(what) {
    return function (answer) {
      console.log('reminders and calendar: ' + what + ': ' + answer);
      if (answer !== true) throw new Error(what + ' answered ' + answer);
    };
  }

  reminders.scheduleReminder('demo-show', showStart - hour, 'Live show', 'The show starts in an hour')
    .then(expectTrue('reminder scheduled an hour ahead'))
    .then(function () {
      return reminders.scheduleReminder('demo-show', showStart, 'Live show', 'The show starts now');
    })
    .then(expectTrue('reminder moved an hour later'))
    .then(function () {
      return calendar.insertEvent('Live show', showStart, showStart + 2 * hour, 'Hall A', 'Bring the ticket', false);
    })
    .then(expectTrue('event inserted'))
    .then(function () { done(); }, done);
});
